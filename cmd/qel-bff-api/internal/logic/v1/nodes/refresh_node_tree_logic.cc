/*
 * Has the backend refresh the tree and converts the nodes from that same reply, so no GetNodeTree
 * call has to follow.
 */
#include "cmd/qel-bff-api/internal/logic/v1/nodes/refresh_node_tree_logic.h"

#include "cmd/qel-bff-api/internal/converter/converter.h"
#include "framework/utils/slices/slices.h"

namespace qel::app::logic::v1::nodes {

boost::asio::awaitable<Reply<types::RefreshNodeTreeResponse>> RefreshNodeTreeLogic::RefreshNodeTree(
    const types::RefreshNodeTreeRequest& req) {
  logger_.Debugf("[RefreshNodeTree] do RefreshNodeTree...,req:{:+}", req);
  // The filler is empty: no field of req reaches the backend, so a caller cannot narrow the
  // refresh through it.
  return CallBackend<&cascading::CascadingModuleClient::RefreshNodeTree>(
      "[RefreshNodeTree] do CascadingClient.RefreshNodeTree", [](auto&) {},
      [](const auto& r) {
        return types::RefreshNodeTreeResponse{
            .nodes = slices::Into(r.nodes(), [](const pb::CascadingNode& n) {
              return converter::ProtoCascadingNode2Api(n);
            })};
      });
}

}  // namespace qel::app::logic::v1::nodes
