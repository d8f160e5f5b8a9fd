/*
 * Confirms a connect application, turning the key from base64 text into raw bytes before the
 * backend call.
 */
#include "cmd/qel-bff-api/internal/logic/v1/contracts/confirm_connect_contract_logic.h"

#include "framework/text/base64.h"

namespace qel::app::logic::v1::contracts {

boost::asio::awaitable<Reply<types::ConfirmConnectContractResponse>>
ConfirmConnectContractLogic::ConfirmConnectContract(
    const types::ConfirmConnectContractRequest& req) {
  logger_.Debugf("[ConfirmConnectContract] do ConfirmConnectContract...,req:{}", req);
  // The key is decoded when the awaitable runs, not at the call. The lambda uses both `req` and
  // `logger_`, so the request and this object must outlive the await.
  return CallBackend<&cascading::CascadingModuleClient::ConfirmConnectToParentNodeContract>(
      "[ConfirmConnectContract] do CascadingClient.ConfirmConnectToParentNodeContract",
      [&](pb::ConfirmConnectToParentNodeContractRequest& r) {
        text::Base64Decoded key = text::DecodeBase64(req.public_key);
        if (!key.ok()) {
          // Not refused here: the backend answers a missing or wrong key with
          // its own codes.
          logger_.Errorf("[ConfirmConnectContract] do DecodeBase64 public_key failed, err:{}",
                         key.ErrorText());
        }
        r.set_contract_id(req.contract_id);
        // The bytes are moved out last, after the error text has been read from `key`.
        r.set_public_key(std::move(key.bytes));
      },
      [](const auto&) { return types::ConfirmConnectContractResponse{}; });
}

}  // namespace qel::app::logic::v1::contracts
