/*
 * Accepts a trust contract, sending its id and the accept message to the backend.
 */
#include "cmd/qel-bff-api/internal/logic/v1/contracts/trust/accept_trust_contract_logic.h"

namespace qel::app::logic::v1::contracts::trust {

boost::asio::awaitable<Reply<types::AcceptTrustContractResponse>>
AcceptTrustContractLogic::AcceptTrustContract(const types::AcceptTrustContractRequest& req) {
  logger_.Debugf("[AcceptTrustContract] do AcceptTrustContract..., req:{}", req);
  // No field of the backend's answer is used: success yields an empty record, failure no record
  // and the translated error.
  return CallBackend<&cascading::CascadingModuleClient::AcceptTrustRelation>(
      "[AcceptTrustContract] do CascadingClient.AcceptTrustRelation",
      [&](pb::AcceptTrustRelationRequest& r) {
        r.set_contract_id(req.contract_id);
        r.set_accept_message(req.accept_message);
      },
      [](const auto&) { return types::AcceptTrustContractResponse{}; });
}

}  // namespace qel::app::logic::v1::contracts::trust
