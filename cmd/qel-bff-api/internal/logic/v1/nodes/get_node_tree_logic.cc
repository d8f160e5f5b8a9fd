/*
 * Fetches the nodes of the tree from the backend in one reply, without paging, and converts each
 * to its API form.
 */
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_node_tree_logic.h"

#include "cmd/qel-bff-api/internal/converter/converter.h"
#include "framework/utils/slices/slices.h"

namespace qel::app::logic::v1::nodes {

boost::asio::awaitable<Reply<types::GetNodeTreeResponse>> GetNodeTreeLogic::GetNodeTree(
    const types::GetNodeTreeRequest& req) {
  logger_.Debugf("[GetNodeTree] do GetNodeTree ... req:{}", req);
  return CallBackend<&cascading::CascadingModuleClient::GetNodeTree>(
      "[GetNodeTree] do CascadingClient.GetNodeTree", [](auto&) {},
      [](const auto& r) {
        // The outer lambda accepts any response type, but the inner one fixes the elements to
        // pb::CascadingNode.
        return types::GetNodeTreeResponse{
            .nodes = slices::Into(r.nodes(), [](const pb::CascadingNode& n) {
              return converter::ProtoCascadingNode2Api(n);
            })};
      });
}

}  // namespace qel::app::logic::v1::nodes
