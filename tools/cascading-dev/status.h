// Turns refusals and injected faults into the gRPC status the real backend
// sends: a status code plus a google.rpc.Status detail holding a
// qel.common.ErrorMessage with main code, sub code, message and a message
// localized for the call's `lang` metadata.
//
// The functions read only the immutable message catalogue; any thread may
// call them once the catalogue is loaded.
#pragma once

#include <grpcpp/grpcpp.h>

#include <optional>
#include <string>

#include "api/tovra/common/errors.pb.h"
#include "tools/cascading-dev/refusal.h"

namespace qel::cascading_dev {

// The category a sub code belongs to.
::qel::common::ErrorCode MainCodeOf(pb::ErrorCode sub_code);
// The gRPC status code that carries a refusal with this sub code.
grpc::StatusCode GrpcCodeOf(pb::ErrorCode sub_code);

// The catalogue text of a sub code in `lang` (an Accept-Language style value;
// empty means English).
std::string LocalizedMessage(pb::ErrorCode sub_code, const std::string& lang);

// The failure status of a refused call.
grpc::Status RefusalStatus(const Refusal& refusal, const std::string& lang);

// A failure made on request: with a sub code it carries the error record as a
// refusal does; without one it is a bare status, as a broken peer sends.
grpc::Status InjectedStatus(grpc::StatusCode code, std::optional<int> sub_code,
                            const std::string& message, const std::string& lang);

}  // namespace qel::cascading_dev
