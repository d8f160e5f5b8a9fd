// Turns the error of a failed backend call into a RemoteInvokeError: the
// backend's error record from the status details when there is one, else a
// server-internal fallback with a localized text. Generic over the service's
// sub code enum.
//
// Stateless: one parser may be used by any number of threads at once.
#pragma once

#include <optional>
#include <string>

#include "api/tovra/common/errors.pb.h"
#include "framework/context/context.h"
#include "framework/errors/error.h"
#include "framework/errors/remote_invoke_error.h"

namespace qel::client_grpc {

// The first `qel.common.ErrorMessage` or `qel.common.ErrorDetail` (its
// `error`) among the details of the gRPC status that `err` carries, in detail
// order, with the status's error text. Absent when `err` carries no status or
// no such detail; details that do not unpack are skipped.
struct ErrorRecord {
  common::ErrorMessage message;
  std::string status_text;
};
std::optional<ErrorRecord> FindErrorRecord(const errors::Error& err);

// "server internal error" + ":" + the error's text, rendered for the
// context's language.
std::string FallbackLocalizedText(const Context& ctx, const errors::Error& err);

template <class SubCode>
class ErrorParser {
 public:
  using Parsed = errors::RemoteInvokeError<common::ErrorCode, SubCode>;

  // Absent for an absent error; never absent otherwise.
  std::optional<Parsed> Parse(const Context& ctx, const errors::Error& err) const {
    if (!err) return std::nullopt;
    if (std::optional<ErrorRecord> record = FindErrorRecord(err)) {
      return Parsed(record->message.code(), static_cast<SubCode>(record->message.sub_code()),
                    errors::Error::New("remote invoke error: " + record->message.message()),
                    errors::WithLocalizedText(record->message.localized_message()),
                    errors::WithRawError(record->status_text));
    }
    return Parsed(common::ServerInternal, static_cast<SubCode>(0), err,
                  errors::WithLocalizedText(FallbackLocalizedText(ctx, err)));
  }
};

}  // namespace qel::client_grpc
