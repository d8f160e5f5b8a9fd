/*
 * Asks the backend for the parents of the current node and converts each one to its API form. The
 * answer is a list, not a single node.
 */
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_current_node_parent_node_logic.h"

#include "cmd/qel-bff-api/internal/converter/converter.h"
#include "framework/utils/slices/slices.h"

namespace qel::app::logic::v1::nodes {

boost::asio::awaitable<Reply<types::GetCurrentNodeParentNodeResponse>>
GetCurrentNodeParentNodeLogic::GetCurrentNodeParentNode(
    const types::GetCurrentNodeParentNodeRequest& req) {
  logger_.Debugf("[GetCurrentNodeParentNode] do GetCurrentNodeParentNode...,req:{:+}", req);
  // The empty filler leaves the request at its defaults; req serves only the log line above and is
  // not needed by the returned awaitable.
  return CallBackend<&cascading::CascadingModuleClient::GetCurrentNodeParentNode>(
      "[GetCurrentNodeParentNode] do CascadingClient.GetCurrentNodeParentNode", [](auto&) {},
      [](const auto& r) {
        return types::GetCurrentNodeParentNodeResponse{
            .nodes = slices::Into(r.nodes(), [](const pb::CascadingNode& n) {
              return converter::ProtoCascadingNode2Api(n);
            })};
      });
}

}  // namespace qel::app::logic::v1::nodes
