/*
 * Maps numeric codes to functions that build localized texts, and renders those texts through a
 * cache that each thread keeps for itself. Registration writes the shared map and then raises a
 * counter; Rendered() compares that counter and the catalogue stamp with those its cache was
 * filled under, and drops the texts when either differs. A code enters an error chain as a leaf
 * node, whose ApiCode() is what AsOrDefault() looks for.
 */
#include "framework/errors/error_code.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace qel::errors {
namespace {

using i18n::dictionary::Dictionary;

// Built on first use so that the framework's entries are there whichever
// static initialiser or start-up step touches the dictionary first.
std::unordered_map<int64_t, Dictionary>& Codes() {
  // Never deleted, so codes can still be rendered while other static objects are destroyed at
  // exit.
  static auto* codes = new std::unordered_map<int64_t, Dictionary>{
      {kFrameworkSucceed.value(), i18n::dictionary::Succeed},
      {kFrameworkServerInternalError.value(), i18n::dictionary::ServerInternalError},
      {kFrameworkDatabaseOperationError.value(), i18n::dictionary::DatabaseOperationError},
      {kFrameworkNoAccessPermissionError.value(), i18n::dictionary::NoAccessPermissionError},
      {kFrameworkUnimplementedMethodError.value(), i18n::dictionary::UnimplementedMethodError},
  };
  return *codes;
}

// Counts RegisterCodes calls: a code's text may change with each.
std::atomic<uint64_t> registrations{0};

class CodeNode final : public ErrorNode {
 public:
  explicit CodeNode(ErrorCode code) : code_(code) {}
  std::string Text() const override { return code_.Error(); }
  std::optional<int64_t> ApiCode() const override { return code_.value(); }

 private:
  ErrorCode code_;
};

}  // namespace

i18n::LocalizedText ErrorCode::Localized() const {
  const auto& codes = Codes();
  auto it = codes.find(value_);
  // An entry that holds a null function is treated like a missing one.
  if (it == codes.end() || !it->second) return i18n::dictionary::ServerInternalError();
  return it->second();
}

std::string ErrorCode::Error() const { return Rendered("en"); }

std::string ErrorCode::Rendered(std::string_view language) const {
  // Keyed by the code's eight bytes followed by the language value. Values
  // come from clients, so the cache is emptied rather than let grow.
  struct Cache {
    const void* stamp = nullptr;
    uint64_t registered = 0;
    std::unordered_map<std::string, std::string> texts;
    std::string key;
  };
  constexpr size_t kMaxEntries = 512;
  thread_local Cache cache;
  const void* stamp = i18n::RenderStamp();
  const uint64_t registered = registrations.load(std::memory_order_acquire);
  if (cache.stamp != stamp || cache.registered != registered) {
    cache.texts.clear();
    cache.stamp = stamp;
    cache.registered = registered;
  }
  // The code takes a fixed number of bytes, so two different pairs of code and language can't
  // produce the same key.
  cache.key.assign(reinterpret_cast<const char*>(&value_), sizeof value_);
  cache.key.append(language);
  if (auto it = cache.texts.find(cache.key); it != cache.texts.end()) {
    return it->second;
  }
  std::string text =
      language.empty() ? Localized().Render({}) : Localized().Render({std::string(language)});
  // With 512 texts held, all are dropped and the new one becomes the first entry.
  if (cache.texts.size() >= kMaxEntries) cache.texts.clear();
  cache.texts.emplace(cache.key, text);
  return text;
}

ErrorCode::operator ::qel::errors::Error() const {
  return ::qel::errors::Error(std::make_shared<CodeNode>(*this));
}

void RegisterCodes(const std::vector<std::pair<ErrorCode, Dictionary>>& entries) {
  auto& codes = Codes();
  for (const auto& [code, dictionary] : entries) codes.insert_or_assign(code.value(), dictionary);
  // Raised only after the map is written: the release pairs with the acquire load in Rendered(),
  // so a thread that sees the new count also sees the new entries.
  registrations.fetch_add(1, std::memory_order_release);
}

ErrorCode AsOrDefault(const ::qel::errors::Error& err, ErrorCode fallback) {
  for (::qel::errors::Error e = err; e; e = e.Unwrap()) {
    // Tests whether a code is present, not its number, so a node with code 0 also ends the walk.
    if (std::optional<int64_t> code = e.node()->ApiCode()) return ErrorCode(*code);
  }
  return fallback;
}

}  // namespace qel::errors
