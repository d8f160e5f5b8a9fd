/*
 * Turns a finished call's grpc::Status into an error value and spells out its text, with the code
 * by name.
 */
#include "framework/utils/grpc/client_grpc/status_error.h"

#include <fmt/format.h>

#include <memory>

namespace qel::client_grpc {

std::string StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    // One "l", unlike the enum constant; Text() carries this spelling into every error text it
    // builds.
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // Codes can arrive as numbers outside the enum, so they fall through to the numeric form: 42
    // gives "Code(42)".
    default:
      break;
  }
  return fmt::format("Code({})", static_cast<int>(code));
}

// The serialized details stay out of the text and are reachable only through status(). An empty
// message still leaves "desc = " with its trailing space.
std::string GrpcStatusError::Text() const {
  return fmt::format("rpc error: code = {} desc = {}", StatusCodeName(status_.error_code()),
                     status_.error_message());
}

errors::Error StatusError(grpc::Status status) {
  // Tested before the move below, so a successful call gives an absent error, never a node whose
  // code is OK.
  if (status.ok()) return errors::Error();
  return errors::Error(std::make_shared<GrpcStatusError>(std::move(status)));
}

}  // namespace qel::client_grpc
