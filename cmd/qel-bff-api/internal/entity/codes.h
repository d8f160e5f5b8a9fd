// The program's API error codes, their catalogue keys and the translation of
// the backend's error codes into them. Codes 200001-200035 mirror backend
// codes 1-35; 200036-200040 belong to the proxy routes.
//
// RegisterProgramCodes runs once on the start-up path; everything else is
// read-only and may be used from any thread.
#pragma once

#include <cstdint>

#include "framework/errors/error_code.h"

namespace qel::app::entity {

using ::qel::errors::ErrorCode;

inline constexpr ErrorCode kSucceed{0};
inline constexpr ErrorCode kRequestParameterIncorrect{200001};
inline constexpr ErrorCode kRequestParameterNodeIdIncorrect{200002};
inline constexpr ErrorCode kRequestParameterContractIdIncorrect{200003};
inline constexpr ErrorCode kRequestParameterPublicKeyRequired{200004};
inline constexpr ErrorCode kRequestParameterPublicKeyIncorrect{200005};
inline constexpr ErrorCode kRequestParameterTargetNodeMetaAddressIncorrect{200006};
inline constexpr ErrorCode kRequestParameterTargetNodeMetaNameIncorrect{200007};
inline constexpr ErrorCode kServerInternalDatabaseOperatorFailed{200008};
inline constexpr ErrorCode kServerInternalError{200009};
inline constexpr ErrorCode kConnectToTargetNodeUnreachable{200010};
inline constexpr ErrorCode kNodeInitializeFailed{200011};
inline constexpr ErrorCode kContractNotExists{200012};
inline constexpr ErrorCode kNodeNotExists{200013};
inline constexpr ErrorCode kTargetNodeAccessDenied{200014};
inline constexpr ErrorCode kTargetNodeServiceNotExists{200015};
inline constexpr ErrorCode kTargetNodeServiceMethodNotExists{200016};
inline constexpr ErrorCode kTargetNodeServiceAccessDenied{200017};
inline constexpr ErrorCode kTargetNodeServiceMethodAccessDenied{200018};
inline constexpr ErrorCode kTargetNodeInvokeTimeout{200019};
inline constexpr ErrorCode kContractStateAbnormal{200020};
inline constexpr ErrorCode kTargetNodeServerInternalError{200021};
inline constexpr ErrorCode kPublicKeyVerifyError{200022};
inline constexpr ErrorCode kTargetNodeCommunicationError{200023};
inline constexpr ErrorCode kContractOfTargetNodeAlreadyExist{200024};
inline constexpr ErrorCode kBoxingPBRequestFailed{200025};
inline constexpr ErrorCode kUnboxingPBAnyFailed{200026};
inline constexpr ErrorCode kSecretNotExist{200027};
inline constexpr ErrorCode kInvokeNodeServiceRecordNotExists{200028};
inline constexpr ErrorCode kNodeRelationshipNotExist{200029};
inline constexpr ErrorCode kContractAlreadyExist{200030};
inline constexpr ErrorCode kServerInternalDatabaseRowsAffectedError{200031};
inline constexpr ErrorCode kCanNotRemoveNode{200032};
inline constexpr ErrorCode kRequestParameterTargetNodeMetaPortIncorrect{200033};
inline constexpr ErrorCode kRequestParameterTargetNodeMetaRealmIncorrect{200034};
inline constexpr ErrorCode kNodeTreeLevelReachUpperLimit{200035};
// Raised by the proxy routes themselves; no backend code maps to these.
inline constexpr ErrorCode kRequestParameterServiceNameIncorrect{200036};
inline constexpr ErrorCode kRequestParameterServicePortIncorrect{200037};
inline constexpr ErrorCode kRequestParameterServiceApiPathIncorrect{200038};
inline constexpr ErrorCode kRequestParameterRequestDataIncorrect{200039};
inline constexpr ErrorCode kUnmarshalResponseFailed{200040};

// Adds the program's codes (0 and 200001-200040) to the code dictionary, each
// rendered from the catalogue key of its own name with no default text.
// Call before serving; calling it again changes nothing.
void RegisterProgramCodes();

// The API code for the sub code of a failed backend call: backend codes 1-35
// map to 200001-200035. Every other value, 0 included, gives 200009: a failed
// call must never be answered with the success code.
ErrorCode ConvertProtoErr2EntityErr(int32_t backend_code);

}  // namespace qel::app::entity
