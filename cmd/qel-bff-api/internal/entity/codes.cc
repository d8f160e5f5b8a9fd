#include "cmd/qel-bff-api/internal/entity/codes.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "framework/i18n/i18n.h"

namespace qel::app::entity {
namespace {

// Catalogue keys of 200001 onwards, in code order.
constexpr std::array<const char*, 40> kProgramKeys = {
    "RequestParameterIncorrect",
    "RequestParameterNodeIdIncorrect",
    "RequestParameterContractIdIncorrect",
    "RequestParameterPublicKeyRequired",
    "RequestParameterPublicKeyIncorrect",
    "RequestParameterTargetNodeMetaAddressIncorrect",
    "RequestParameterTargetNodeMetaNameIncorrect",
    "ServerInternalDatabaseOperatorFailed",
    "ServerInternalError",
    "ConnectToTargetNodeUnreachable",
    "NodeInitializeFailed",
    "ContractNotExists",
    "NodeNotExists",
    "TargetNodeAccessDenied",
    "TargetNodeServiceNotExists",
    "TargetNodeServiceMethodNotExists",
    "TargetNodeServiceAccessDenied",
    "TargetNodeServiceMethodAccessDenied",
    "TargetNodeInvokeTimeout",
    "ContractStateAbnormal",
    "TargetNodeServerInternalError",
    "PublicKeyVerifyError",
    "TargetNodeCommunicationError",
    "ContractOfTargetNodeAlreadyExist",
    "BoxingPBRequestFailed",
    "UnboxingPBAnyFailed",
    "SecretNotExist",
    "InvokeNodeServiceRecordNotExists",
    "NodeRelationshipNotExist",
    "ContractAlreadyExist",
    "ServerInternalDatabaseRowsAffectedError",
    "CanNotRemoveNode",
    "RequestParameterTargetNodeMetaPortIncorrect",
    "RequestParameterTargetNodeMetaRealmIncorrect",
    "NodeTreeLevelReachUpperLimit",
    "RequestParameterServiceNameIncorrect",
    "RequestParameterServicePortIncorrect",
    "RequestParameterServiceApiPathIncorrect",
    "RequestParameterRequestDataIncorrect",
    "UnmarshalResponseFailed",
};

constexpr int32_t kLastBackendCode = 35;
constexpr int64_t kProgramBase = 200000;

}  // namespace

void RegisterProgramCodes() {
  std::vector<std::pair<ErrorCode, i18n::dictionary::Dictionary>> entries;
  entries.reserve(kProgramKeys.size() + 1);
  entries.emplace_back(kSucceed, [] { return i18n::NewLocalizedText("Succeed"); });
  for (size_t i = 0; i < kProgramKeys.size(); ++i) {
    const char* key = kProgramKeys[i];
    entries.emplace_back(ErrorCode(kProgramBase + 1 + static_cast<int64_t>(i)),
                         [key] { return i18n::NewLocalizedText(key); });
  }
  errors::RegisterCodes(entries);
}

ErrorCode ConvertProtoErr2EntityErr(int32_t backend_code) {
  if (backend_code >= 1 && backend_code <= kLastBackendCode) {
    return ErrorCode(kProgramBase + backend_code);
  }
  return kServerInternalError;
}

}  // namespace qel::app::entity
