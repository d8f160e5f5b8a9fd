/*
 * Passes a refusal on to the backend: the contract id and the refusal text go out in one request,
 * and success is answered with an empty record.
 */
#include "cmd/qel-bff-api/internal/logic/v1/contracts/trust/reject_trust_contract_logic.h"

namespace qel::app::logic::v1::contracts::trust {

boost::asio::awaitable<Reply<types::RejectTrustContractResponse>>
RejectTrustContractLogic::RejectTrustContract(const types::RejectTrustContractRequest& req) {
  logger_.Debugf("[RejectTrustContract] do RejectTrustContract..., req:{}", req);
  // This is no coroutine but returns CallBackend's awaitable, so req must stay alive until the
  // filler has read it.
  return CallBackend<&cascading::CascadingModuleClient::RejectTrustRelation>(
      "[RejectTrustContract] do CascadingClient.RejectTrustRelation",
      [&](pb::RejectTrustRelationRequest& r) {
        r.set_contract_id(req.contract_id);
        r.set_reject_message(req.reject_message);
      },
      [](const auto&) { return types::RejectTrustContractResponse{}; });
}

}  // namespace qel::app::logic::v1::contracts::trust
