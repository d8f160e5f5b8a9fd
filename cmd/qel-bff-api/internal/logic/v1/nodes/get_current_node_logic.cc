/*
 * Fetches the current node and hands on the backend's message as the answer; the caller's flag
 * decides whether details are asked for.
 */
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_current_node_logic.h"

namespace qel::app::logic::v1::nodes {

boost::asio::awaitable<Reply<GetCurrentNodeAnswer>> GetCurrentNodeLogic::GetCurrentNode(
    const types::GetCurrentNodeRequest& req) {
  logger_.Debugf("[GetCurrentNode] do GetCurrentNode...,req:{:+}", req);
  return CallBackend<&cascading::CascadingModuleClient::GetCurrentNode>(
      "[GetCurrentNode] do CascadingClient.GetCurrentNode",
      [&](pb::GetCurrentNodeRequest& r) { r.set_details_required(req.require_details); },
      [](pb::GetCurrentNodeResponse&& r) {
        // Own takes over the message's content, so r must not be read after this.
        return record::Own<converter::kGetCurrentNodeView>(std::move(r));
      });
}

}  // namespace qel::app::logic::v1::nodes
