/*
 * Asks the backend to create a trust relation and answers with the id of the new contract.
 */
#include "cmd/qel-bff-api/internal/logic/v1/contracts/create_trust_contract_logic.h"

namespace qel::app::logic::v1::contracts {

boost::asio::awaitable<Reply<types::CreateTrustContractResponse>>
CreateTrustContractLogic::CreateTrustContract(const types::CreateTrustContractRequest& req) {
  logger_.Debugf("[CreateTrustContract] do CreateTrustContract..., req:{}", req);
  return CallBackend<&cascading::CascadingModuleClient::CreateTrustRelation>(
      "[CreateTrustContract] do CascadingClient.CreateTrustRelation",
      [&](pb::CreateTrustRelationRequest& r) {
        r.set_node_id(req.node_id);
        // Appends the whole range in the caller's order, duplicates included. The message is
        // freshly made by CallBackend, so it holds exactly these ids, or none for an empty list.
        r.mutable_audit_node_ids()->Add(req.audit_node_ids.begin(), req.audit_node_ids.end());
        r.set_apply_message(req.apply_message);
      },
      [](const pb::CreateTrustRelationResponse& r) {
        return types::CreateTrustContractResponse{.contract_id = r.contract_id()};
      });
}

}  // namespace qel::app::logic::v1::contracts
