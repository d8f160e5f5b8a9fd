/*
 * Accepts a connect application in the backend and answers with the public key the backend
 * returns.
 */
#include "cmd/qel-bff-api/internal/logic/v1/contracts/accept_connect_contract_logic.h"

namespace qel::app::logic::v1::contracts {

boost::asio::awaitable<Reply<types::AcceptConnectContractResponse>>
AcceptConnectContractLogic::AcceptConnectContract(const types::AcceptConnectContractRequest& req) {
  logger_.Debugf("[AcceptConnectContract] do AcceptConnectContract..., req:{}", req);
  // The first lambda completes the request before the call. The second runs only on success; on
  // failure CallBackend answers without a value and with the translated code.
  return CallBackend<&cascading::CascadingModuleClient::AcceptConnectToParentNodeContract>(
      "[AcceptConnectContract] do CascadingClient.AcceptConnectToParentNodeContract",
      [&](pb::AcceptConnectToParentNodeContractRequest& r) {
        r.set_contract_id(req.contract_id);
        r.set_accept_message(req.accept_message);
      },
      [](const pb::AcceptConnectToParentNodeContractResponse& r) {
        // Starts without a key, so an empty one from the backend leaves the field unset.
        types::AcceptConnectContractResponse out;
        // The backend cannot tell an empty key from none: both are written null.
        if (!r.public_key().empty()) out.public_key.data = r.public_key();
        return out;
      });
}

}  // namespace qel::app::logic::v1::contracts
