/*
 * Removes a trust contract with a single backend call that carries its id.
 */
#include "cmd/qel-bff-api/internal/logic/v1/contract/remove_trust_contract_logic.h"

namespace qel::app::logic::v1::contract {

// Returns the awaitable unawaited, so `req` is read later through the lambda's reference and has
// to outlive the await.
boost::asio::awaitable<Reply<types::RemoveTrustContractResponse>>
RemoveTrustContractLogic::RemoveTrustContract(const types::RemoveTrustContractRequest& req) {
  logger_.Debugf("[RemoveTrustContract] do RemoveTrustContract..., req:{}", req);
  return CallBackend<&cascading::CascadingModuleClient::RemoveTrustRelation>(
      "[RemoveTrustContract] do CascadingClient.RemoveTrustRelation",
      [&](pb::RemoveTrustRelationRequest& r) { r.set_contract_id(req.contract_id); },
      [](const auto&) { return types::RemoveTrustContractResponse{}; });
}

}  // namespace qel::app::logic::v1::contract
