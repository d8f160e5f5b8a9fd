/*
 * Looks up one node through the backend and converts it to the API record; id and realm are passed
 * on as they came.
 */
#include "cmd/qel-bff-api/internal/logic/v1/get_node_logic.h"

#include "cmd/qel-bff-api/internal/converter/converter.h"

namespace qel::app::logic::v1 {

boost::asio::awaitable<Reply<types::GetNodeResponse>> GetNodeLogic::GetNode(
    const types::GetNodeRequest& req) {
  logger_.Debugf("[GetNode] do GetNodeRequest...,req:{}", req);
  return CallBackend<&cascading::CascadingModuleClient::GetNode>(
      "[GetNode] do CascadingClient.GetNode",
      [&](pb::GetNodeRequest& r) {
        r.set_id(req.node_id);
        r.set_realm(req.realm);
      },
      [](const pb::GetNodeResponse& r) {
        // On an unset field node() yields a default message, so has_node() goes along to tell no
        // node from an empty one.
        return types::GetNodeResponse{
            .node = converter::ProtoCascadingNode2Api(converter::Present(r.has_node(), r.node()))};
      });
}

}  // namespace qel::app::logic::v1
