// A failed call to a backend service, split into a main code (the category),
// the service's own sub code, a text for logs, the raw text of the failure and
// a text for the end user. Generic over the two code enums so that every
// backend service of the framework shares one record.
//
// Values are immutable once made; any number of threads may read one at once.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "framework/errors/error.h"

namespace qel::errors {

// The two optional texts of a RemoteInvokeError, empty unless an option sets
// them.
struct RemoteInvokeOptions {
  std::string localized_text;
  std::string raw_error;
};

// Sets one field of RemoteInvokeOptions; options apply in the order given, so
// a later one overwrites an earlier one.
using RemoteInvokeOption = std::function<void(RemoteInvokeOptions&)>;

inline RemoteInvokeOption WithLocalizedText(std::string text) {
  return [text = std::move(text)](RemoteInvokeOptions& o) { o.localized_text = text; };
}

inline RemoteInvokeOption WithRawError(std::string text) {
  return [text = std::move(text)](RemoteInvokeOptions& o) { o.raw_error = text; };
}

// It is also an ErrorNode, so it can travel in an Error chain; it wraps the
// underlying error.
template <class MainCode, class SubCode>
class RemoteInvokeError final : public ErrorNode {
 public:
  template <class... Options>
  RemoteInvokeError(MainCode main_code, SubCode sub_code, errors::Error err, Options&&... options)
      : main_code_(main_code), sub_code_(sub_code), err_(std::move(err)) {
    RemoteInvokeOptions opts;
    (std::invoke(std::forward<Options>(options), opts), ...);
    localized_text_ = std::move(opts.localized_text);
    raw_error_ = std::move(opts.raw_error);
  }

  // The text of the underlying error.
  std::string Error() const { return err_.Text(); }
  // The text for the end user; the underlying error's text when none was set.
  std::string LocalizedText() const {
    return localized_text_.empty() ? err_.Text() : localized_text_;
  }
  // The raw text of the failure; the underlying error's text when none was set.
  std::string RawError() const { return raw_error_.empty() ? err_.Text() : raw_error_; }
  MainCode MainErrorCode() const { return main_code_; }
  SubCode SubErrorCode() const { return sub_code_; }

  std::string Text() const override { return err_.Text(); }
  errors::Error Unwrap() const override { return err_; }

 private:
  MainCode main_code_;
  SubCode sub_code_;
  std::string localized_text_;
  std::string raw_error_;
  errors::Error err_;
};

}  // namespace qel::errors
