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

// The program's codes in one table, X(Name, code): the constant is kName and
// the catalogue key of its texts is Name.
#define QEL_PROGRAM_CODES(X)                                \
  X(RequestParameterIncorrect, 200001)                      \
  X(RequestParameterNodeIdIncorrect, 200002)                \
  X(RequestParameterContractIdIncorrect, 200003)            \
  X(RequestParameterPublicKeyRequired, 200004)              \
  X(RequestParameterPublicKeyIncorrect, 200005)             \
  X(RequestParameterTargetNodeMetaAddressIncorrect, 200006) \
  X(RequestParameterTargetNodeMetaNameIncorrect, 200007)    \
  X(ServerInternalDatabaseOperatorFailed, 200008)           \
  X(ServerInternalError, 200009)                            \
  X(ConnectToTargetNodeUnreachable, 200010)                 \
  X(NodeInitializeFailed, 200011)                           \
  X(ContractNotExists, 200012)                              \
  X(NodeNotExists, 200013)                                  \
  X(TargetNodeAccessDenied, 200014)                         \
  X(TargetNodeServiceNotExists, 200015)                     \
  X(TargetNodeServiceMethodNotExists, 200016)               \
  X(TargetNodeServiceAccessDenied, 200017)                  \
  X(TargetNodeServiceMethodAccessDenied, 200018)            \
  X(TargetNodeInvokeTimeout, 200019)                        \
  X(ContractStateAbnormal, 200020)                          \
  X(TargetNodeServerInternalError, 200021)                  \
  X(PublicKeyVerifyError, 200022)                           \
  X(TargetNodeCommunicationError, 200023)                   \
  X(ContractOfTargetNodeAlreadyExist, 200024)               \
  X(BoxingPBRequestFailed, 200025)                          \
  X(UnboxingPBAnyFailed, 200026)                            \
  X(SecretNotExist, 200027)                                 \
  X(InvokeNodeServiceRecordNotExists, 200028)               \
  X(NodeRelationshipNotExist, 200029)                       \
  X(ContractAlreadyExist, 200030)                           \
  X(ServerInternalDatabaseRowsAffectedError, 200031)        \
  X(CanNotRemoveNode, 200032)                               \
  X(RequestParameterTargetNodeMetaPortIncorrect, 200033)    \
  X(RequestParameterTargetNodeMetaRealmIncorrect, 200034)   \
  X(NodeTreeLevelReachUpperLimit, 200035)                   \
  X(RequestParameterServiceNameIncorrect, 200036)           \
  X(RequestParameterServicePortIncorrect, 200037)           \
  X(RequestParameterServiceApiPathIncorrect, 200038)        \
  X(RequestParameterRequestDataIncorrect, 200039)           \
  X(UnmarshalResponseFailed, 200040)

inline constexpr ErrorCode kSucceed{0};
#define QEL_DECLARE_PROGRAM_CODE(name, code) inline constexpr ErrorCode k##name{code};
QEL_PROGRAM_CODES(QEL_DECLARE_PROGRAM_CODE)
#undef QEL_DECLARE_PROGRAM_CODE

// Adds the program's codes (0 and 200001-200040) to the code dictionary, each
// rendered from the catalogue key of its own name with no default text.
// Call before serving; calling it again changes nothing.
void RegisterProgramCodes();

// The API code for the sub code of a failed backend call: backend codes 1-35
// map to 200001-200035. Every other value, 0 included, gives 200009: a failed
// call must never be answered with the success code.
ErrorCode ConvertProtoErr2EntityErr(int32_t backend_code);

}  // namespace qel::app::entity
