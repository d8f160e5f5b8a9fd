#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_current_node_logic.h"

#include "cmd/qel-bff-api/internal/converter/converter.h"

namespace qel::app::logic::v1::nodes {

boost::asio::awaitable<Reply<types::GetCurrentNodeResponse>> GetCurrentNodeLogic::GetCurrentNode(
    const types::GetCurrentNodeRequest& req) {
  logger_.Debugf("[GetCurrentNode] do GetCurrentNode...,req:{:+}", req);
  return CallBackend<&cascading::CascadingModuleClient::GetCurrentNode>(
      "[GetCurrentNode] do CascadingClient.GetCurrentNode",
      [&](pb::GetCurrentNodeRequest& r) { r.set_details_required(req.require_details); },
      [](const pb::GetCurrentNodeResponse& r) {
        return types::GetCurrentNodeResponse{
            .node_id = r.node_id(),
            .node_detail = converter::ProtoCascadingNode2Api(
                converter::Present(r.has_node_detail(), r.node_detail()))};
      });
}

}  // namespace qel::app::logic::v1::nodes
