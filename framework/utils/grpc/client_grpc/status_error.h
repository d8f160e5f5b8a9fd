// A failed gRPC call as an error value: it keeps the whole grpc::Status (code,
// message and the serialized status details) so that the error parser can read
// the backend's error record later.
//
// Immutable once made; any number of threads may read one at once.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "framework/errors/error.h"

namespace qel::client_grpc {

class GrpcStatusError final : public errors::ErrorNode {
 public:
  explicit GrpcStatusError(grpc::Status status) : status_(std::move(status)) {}

  // "rpc error: code = <code name> desc = <message>".
  std::string Text() const override;
  const grpc::Status& status() const { return status_; }

 private:
  grpc::Status status_;
};

// The status code's name in the form gRPC's error texts use ("Unavailable",
// "DeadlineExceeded", ...); "Code(<n>)" for a number without a name.
std::string StatusCodeName(grpc::StatusCode code);

// An Error carrying `status`; absent when the status is OK.
errors::Error StatusError(grpc::Status status);

}  // namespace qel::client_grpc
