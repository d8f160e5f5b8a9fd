/*
 * Searches the status details kept inside a failed call's error for the backend's own record, and
 * renders the text that stands in when the search finds none.
 */
#include "framework/utils/grpc/client_grpc/error_parser.h"

#include "framework/i18n/dictionary/dictionary.h"
#include "framework/i18n/i18n.h"
#include "framework/utils/grpc/client_grpc/status_error.h"
#include "google/rpc/status.pb.h"

namespace qel::client_grpc {

std::optional<ErrorRecord> FindErrorRecord(const errors::Error& err) {
  const GrpcStatusError* status_error = err.As<GrpcStatusError>();
  if (status_error == nullptr) return std::nullopt;
  const std::string& details = status_error->status().error_details();
  if (details.empty()) return std::nullopt;
  // The details are themselves a serialized google.rpc.Status, whose Any entries hold the typed
  // records; bytes that do not parse count as no record.
  google::rpc::Status status;
  if (!status.ParseFromString(details)) return std::nullopt;

  for (const google::protobuf::Any& detail : status.details()) {
    if (detail.Is<common::ErrorMessage>()) {
      ErrorRecord record;
      if (!detail.UnpackTo(&record.message)) continue;
      record.status_text = status_error->Text();
      return record;
    }
    // ErrorDetail wraps an ErrorMessage, so its inner error is taken out and both kinds give the
    // caller the same record.
    if (detail.Is<common::ErrorDetail>()) {
      common::ErrorDetail error_detail;
      if (!detail.UnpackTo(&error_detail)) continue;
      return ErrorRecord{error_detail.error(), status_error->Text()};
    }
  }
  return std::nullopt;
}

std::string FallbackLocalizedText(const Context& ctx, const errors::Error& err) {
  return i18n::Combine({i18n::dictionary::ServerInternalError(), ":", err.Text()})
      .RenderOfContext(ctx);
}

}  // namespace qel::client_grpc
