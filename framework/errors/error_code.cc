#include "framework/errors/error_code.h"

#include <memory>
#include <unordered_map>

namespace qel::errors {
namespace {

using i18n::dictionary::Dictionary;

// Built on first use so that the framework's entries are there whichever
// static initialiser or start-up step touches the dictionary first.
std::unordered_map<int64_t, Dictionary>& Codes() {
  static auto* codes = new std::unordered_map<int64_t, Dictionary>{
      {kFrameworkSucceed.value(), i18n::dictionary::Succeed},
      {kFrameworkServerInternalError.value(), i18n::dictionary::ServerInternalError},
      {kFrameworkDatabaseOperationError.value(), i18n::dictionary::DatabaseOperationError},
      {kFrameworkNoAccessPermissionError.value(), i18n::dictionary::NoAccessPermissionError},
      {kFrameworkUnimplementedMethodError.value(), i18n::dictionary::UnimplementedMethodError},
  };
  return *codes;
}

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
  if (it == codes.end() || !it->second) return i18n::dictionary::ServerInternalError();
  return it->second();
}

std::string ErrorCode::Error() const { return Localized().Render({"en"}); }

ErrorCode::operator ::qel::errors::Error() const {
  return ::qel::errors::Error(std::make_shared<CodeNode>(*this));
}

void RegisterCodes(const std::vector<std::pair<ErrorCode, Dictionary>>& entries) {
  auto& codes = Codes();
  for (const auto& [code, dictionary] : entries) codes.insert_or_assign(code.value(), dictionary);
}

ErrorCode AsOrDefault(const ::qel::errors::Error& err, ErrorCode fallback) {
  for (::qel::errors::Error e = err; e; e = e.Unwrap()) {
    if (std::optional<int64_t> code = e.node()->ApiCode()) return ErrorCode(*code);
  }
  return fallback;
}

}  // namespace qel::errors
