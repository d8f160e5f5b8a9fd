/*
 * Forwards the confirmation of a trust removal to the backend, sending just the contract id.
 */
#include "cmd/qel-bff-api/internal/logic/v1/contract/confirm_remove_trust_contract_logic.h"

namespace qel::app::logic::v1::contract {

// Not a coroutine itself: the debug line is written at the call, the backend is reached when the
// caller awaits the result, and `req` must live until then.
boost::asio::awaitable<Reply<types::ConfirmRemoveTrustContractResponse>>
ConfirmRemoveTrustContractLogic::ConfirmRemoveTrustContract(
    const types::ConfirmRemoveTrustContractRequest& req) {
  logger_.Debugf("[ConfirmRemoveTrustContract] do ConfirmRemoveTrustContract...,req:{:+}", req);
  return CallBackend<&cascading::CascadingModuleClient::ConfirmRemoveTrustRelation>(
      "[ConfirmRemoveTrustContract] do CascadingClient.ConfirmRemoveTrustRelation",
      [&](pb::ConfirmRemoveTrustRelationRequest& r) { r.set_contract_id(req.contract_id); },
      [](const auto&) { return types::ConfirmRemoveTrustContractResponse{}; });
}

}  // namespace qel::app::logic::v1::contract
