/*
 * Turns an application to join a parent node into one backend call and answers with the contract
 * id from its response. It uses Call directly instead of CallBackend, because the failure line
 * names another operation than the call and success lines, and therefore checks the error and
 * builds the reply itself.
 */
#include "cmd/qel-bff-api/internal/logic/v1/create_connect_contract_logic.h"

namespace qel::app::logic::v1 {

namespace {

// Copies field by field, so a new metadata field has to be added here and also in UpdateNode,
// which does its own copy.
void CopyMeta(const types::CascadingNodeMeta& from, pb::CascadingNodeMeta& to) {
  to.set_address(from.address);
  to.set_name(from.name);
  to.set_port(from.port);
  to.set_realm(from.realm);
}

}  // namespace

boost::asio::awaitable<Reply<types::CreateConnectContractResponse>>
CreateConnectContractLogic::CreateConnectContract(const types::CreateConnectContractRequest& req) {
  logger_.Debugf("[CreateConnectContract] do CreateConnectToParentNode..., req:{}", req);
  // The call and success lines name the backend method, the failure line the
  // operation.
  errors::Result<pb::CreateConnectToParentNodeResponse> result =
      co_await Call<&cascading::CascadingModuleClient::CreateConnectToParentNode>(
          {.before = "[CreateConnectContract] do CascadingClient.CreateConnectToParentNode",
           .failed = "[CreateConnectContract] do CascadingClient.CreateConnectContract",
           .success = "[CreateConnectContract] do CascadingClient.CreateConnectToParentNode "
                      "success, response:{}"},
          [&](pb::CreateConnectToParentNodeRequest& r) {
            // The mutable accessors create the submessages, so both are present even when their
            // fields are empty.
            CopyMeta(req.source_meta, *r.mutable_source_meta());
            CopyMeta(req.target_meta, *r.mutable_target_meta());
            r.set_apply_message(req.apply_message);
          });
  // On failure the reply has no value, only the error; result.value is read only past this check.
  if (result.error)
    co_return Reply<types::CreateConnectContractResponse>{.value = std::nullopt,
                                                          .error = result.error};
  co_return Reply<types::CreateConnectContractResponse>{
      .value = types::CreateConnectContractResponse{.contract_id = result.value.contract_id()},
      .error = {}};
}

}  // namespace qel::app::logic::v1
