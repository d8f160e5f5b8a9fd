/*
 * Starts a trust removal by passing the contract id to the backend's preliminary removal call.
 */
#include "cmd/qel-bff-api/internal/logic/v1/contract/pre_remove_trust_contract_logic.h"

namespace qel::app::logic::v1::contract {

// The request is filled inside the awaited coroutine through a reference to `req`, so the caller
// keeps `req` and this object alive until the await ends.
boost::asio::awaitable<Reply<types::PreRemoveTrustContractResponse>>
PreRemoveTrustContractLogic::PreRemoveTrustContract(
    const types::PreRemoveTrustContractRequest& req) {
  logger_.Debugf("[PreRemoveTrustContract] do PreRemoveTrustContract...,req:{:+}", req);
  return CallBackend<&cascading::CascadingModuleClient::PreRemoveTrustRelation>(
      "[PreRemoveTrustContract] do CascadingClient.PreRemoveTrustRelation",
      [&](pb::PreRemoveTrustRelationRequest& r) { r.set_contract_id(req.contract_id); },
      [](const auto&) { return types::PreRemoveTrustContractResponse{}; });
}

}  // namespace qel::app::logic::v1::contract
