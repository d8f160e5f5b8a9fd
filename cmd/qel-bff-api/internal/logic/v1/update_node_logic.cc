/*
 * Sends new address data to the backend and returns the node from its response in API form. Every
 * metadata field is set each time, so an empty one is not treated here as "keep the old value".
 */
#include "cmd/qel-bff-api/internal/logic/v1/update_node_logic.h"

#include "cmd/qel-bff-api/internal/converter/converter.h"

namespace qel::app::logic::v1 {

boost::asio::awaitable<Reply<types::UpdateNodeResponse>> UpdateNodeLogic::UpdateNode(
    const types::UpdateNodeRequest& req) {
  logger_.Debugf("[UpdateNode] do UpdateNode...,req:{:+}", req);
  return CallBackend<&cascading::CascadingModuleClient::UpdateNode>(
      "[UpdateNode] do CascadingClient.UpdateNode",
      [&](pb::UpdateNodeRequest& r) {
        // Only the address data: no id, so the backend picks the node.
        pb::CascadingNodeMeta* meta = r.mutable_node()->mutable_meta();
        // The request r owns meta, so the pointer is good only while r lives.
        meta->set_address(req.node_meta.address);
        meta->set_name(req.node_meta.name);
        meta->set_port(req.node_meta.port);
        meta->set_realm(req.node_meta.realm);
      },
      [](const pb::UpdateNodeResponse& r) {
        // The presence flag keeps a response without a node apart from one with an empty node.
        return types::UpdateNodeResponse{
            .node = converter::ProtoCascadingNode2Api(converter::Present(r.has_node(), r.node()))};
      });
}

}  // namespace qel::app::logic::v1
