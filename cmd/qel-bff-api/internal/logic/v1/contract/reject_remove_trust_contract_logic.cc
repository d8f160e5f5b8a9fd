/*
 * Passes the refusal of a trust removal to the backend, identified by contract id alone.
 */
#include "cmd/qel-bff-api/internal/logic/v1/contract/reject_remove_trust_contract_logic.h"

namespace qel::app::logic::v1::contract {

boost::asio::awaitable<Reply<types::RejectRemoveTrustContractResponse>>
RejectRemoveTrustContractLogic::RejectRemoveTrustContract(
    const types::RejectRemoveTrustContractRequest& req) {
  logger_.Debugf("[RejectRemoveTrustContract] do RejectRemoveTrustContract...,req:{:+}", req);
  // The backend's message is dropped; the empty record still counts as a value, which sets success
  // apart from a failure's absent one.
  return CallBackend<&cascading::CascadingModuleClient::RejectRemoveTrustRelation>(
      "[RejectRemoveTrustContract] do CascadingClient.RejectRemoveTrustRelation",
      [&](pb::RejectRemoveTrustRelationRequest& r) { r.set_contract_id(req.contract_id); },
      [](const auto&) { return types::RejectRemoveTrustContractResponse{}; });
}

}  // namespace qel::app::logic::v1::contract
