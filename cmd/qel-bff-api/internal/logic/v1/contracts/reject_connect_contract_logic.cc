/*
 * Turns down a connect application, sending the contract id and the reject message to the backend.
 */
#include "cmd/qel-bff-api/internal/logic/v1/contracts/reject_connect_contract_logic.h"

namespace qel::app::logic::v1::contracts {

boost::asio::awaitable<Reply<types::RejectConnectContractResponse>>
RejectConnectContractLogic::RejectConnectContract(const types::RejectConnectContractRequest& req) {
  logger_.Debugf("[RejectConnectContract] do RejectConnectContract...req:{}", req);
  // Both fields are copied from `req` once the awaitable runs, and the message goes on as
  // received, even when empty.
  return CallBackend<&cascading::CascadingModuleClient::RejectConnectToParentNodeContract>(
      "[RejectConnectContract] do CascadingClient.RejectConnectToParentNodeContract",
      [&](pb::RejectConnectToParentNodeContractRequest& r) {
        r.set_contract_id(req.contract_id);
        r.set_reject_message(req.reject_message);
      },
      [](const auto&) { return types::RejectConnectContractResponse{}; });
}

}  // namespace qel::app::logic::v1::contracts
