/*
 * Sends one removal request with the node id and the kind of removal, and answers success with an
 * empty record.
 */
#include "cmd/qel-bff-api/internal/logic/v1/remove_node_logic.h"

namespace qel::app::logic::v1 {

boost::asio::awaitable<Reply<types::RemoveNodeResponse>> RemoveNodeLogic::RemoveNode(
    const types::RemoveNodeRequest& req) {
  logger_.Debugf("[RemoveNode] do RemoveNodeRequest...,req:{}", req);
  // The filler reads req by reference, so req must stay alive until it has run, after this
  // function may have returned.
  return CallBackend<&cascading::CascadingModuleClient::RemoveNode>(
      "[RemoveNode] do CascadingClient.RemoveNode",
      [&](pb::RemoveNodeRequest& r) {
        r.set_node_id(req.node_id);
        // Binding admits only 0 (Sync) and 1 (Force).
        r.set_removetype(static_cast<pb::RemoveNodeType>(req.remove_type));
      },
      [](const pb::RemoveNodeResponse&) { return types::RemoveNodeResponse{}; });
}

}  // namespace qel::app::logic::v1
