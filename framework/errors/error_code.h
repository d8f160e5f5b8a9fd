// The API error code: a 64-bit number that is itself an error value, with a
// process-wide dictionary that gives each code its localized text. 0 is
// success; the framework owns 10000-10004 and a program adds its own codes.
//
// Register codes on the start-up path only; afterwards the dictionary is
// read-only and every function here may be called from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/errors/error.h"
#include "framework/i18n/dictionary/dictionary.h"
#include "framework/i18n/i18n.h"

namespace qel::errors {

// In an error chain an ErrorCode is a leaf node: its ApiCode() is the code,
// its Text() is the code's English text and it wraps nothing. Context is
// added around it with Error::Wrap(text, code); whoever needs the code walks
// the chain outermost first with Unwrap() and takes the first node whose
// ApiCode() is set (AsOrDefault does exactly that), so an outer code wins
// over one it wraps. Other node types must leave ApiCode() empty.
class ErrorCode {
 public:
  constexpr ErrorCode() = default;
  constexpr explicit ErrorCode(int64_t value) : value_(value) {}

  constexpr int64_t value() const { return value_; }

  // The code's dictionary entry, built afresh; a code without an entry gives
  // the framework's ServerInternalError text.
  i18n::LocalizedText Localized() const;
  // Localized() rendered in English: the envelope's `message`.
  std::string Error() const;
  // Localized() rendered for an Accept-Language value ("" for the default
  // language): the envelope's `friendly_message`. Each thread renders a code
  // once per language value and catalogue, then copies the text.
  std::string Rendered(std::string_view language) const;

  // The code as an error value (a leaf node, see above).
  operator ::qel::errors::Error() const;

  friend constexpr auto operator<=>(ErrorCode, ErrorCode) = default;

 private:
  int64_t value_ = 0;
};

// Codes of the framework itself.
inline constexpr ErrorCode kFrameworkSucceed{10000};
inline constexpr ErrorCode kFrameworkServerInternalError{10001};
inline constexpr ErrorCode kFrameworkDatabaseOperationError{10002};
inline constexpr ErrorCode kFrameworkNoAccessPermissionError{10003};
inline constexpr ErrorCode kFrameworkUnimplementedMethodError{10004};

// Adds entries to the code dictionary, a later entry for the same code
// replacing an earlier one. The framework's own entries are present from the
// first use of the dictionary, whatever the order of static initialisation.
// Start-up only: the dictionary takes no locks.
void RegisterCodes(const std::vector<std::pair<ErrorCode, i18n::dictionary::Dictionary>>& entries);

// The first ErrorCode in `err`'s chain (outermost first); otherwise
// `fallback`, which is 10001 when not given.
ErrorCode AsOrDefault(const ::qel::errors::Error& err,
                      ErrorCode fallback = kFrameworkServerInternalError);

}  // namespace qel::errors
