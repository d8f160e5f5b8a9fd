/*
 * Runs the node removal steps, each as one backend call that sends only the node id. Every
 * operation logs its request, then awaits StepFor with its own backend method, call text and
 * converter. No state is kept here between steps, so their order is left to the backend. Only the
 * check brings data back; the others answer success with an empty record.
 */
#include "cmd/qel-bff-api/internal/logic/v1/node/node_step_logic.h"

namespace qel::app::logic::v1::node {

using Client = cascading::CascadingModuleClient;

// Being a coroutine, it does nothing until awaited, not even the log line.
boost::asio::awaitable<Reply<types::CheckRemoveNodeResponse>> CheckRemoveNodeLogic::CheckRemoveNode(
    const types::CheckRemoveNodeRequest& req) {
  logger_.Debugf("[CheckRemoveNode] do CheckRemoveNode...,req:{}", req);
  // StepFor's filler holds a reference to req.node_id, not a copy, so req must live until this
  // await ends.
  co_return co_await StepFor<&Client::CheckRemoveNode>(
      "[CheckRemoveNode] do CascadingClient.CheckRemoveNode", req.node_id,
      [](const pb::CheckRemoveNodeResponse& r) {
        // A node that cannot be removed is a normal reply holding false, not an error.
        return types::CheckRemoveNodeResponse{.can_remove = r.can_remove()};
      });
}

boost::asio::awaitable<Reply<types::PreRemoveNodeResponse>> PreRemoveNodeLogic::PreRemoveNode(
    const types::PreRemoveNodeRequest& req) {
  logger_.Debugf("[PreRemoveNode] do PreRemoveNode...,req:{:+}", req);
  // The template argument picks the backend method and the converter takes that method's response
  // type, so the two must change together.
  co_return co_await StepFor<&Client::PreRemoveNode>(
      "[PreRemoveNode] do CascadingClient.PreRemoveNode", req.node_id,
      [](const pb::PreRemoveNodeResponse&) { return types::PreRemoveNodeResponse{}; });
}

boost::asio::awaitable<Reply<types::ConfirmRemoveNodeResponse>>
ConfirmRemoveNodeLogic::ConfirmRemoveNode(const types::ConfirmRemoveNodeRequest& req) {
  logger_.Debugf("[ConfirmRemoveNode] do ConfirmRemoveNode...,req:{:+}", req);
  co_return co_await StepFor<&Client::ConfirmRemoveNode>(
      "[ConfirmRemoveNode] do CascadingClient.ConfirmRemoveNode", req.node_id,
      [](const pb::ConfirmRemoveNodeResponse&) { return types::ConfirmRemoveNodeResponse{}; });
}

boost::asio::awaitable<Reply<types::RejectRemoveNodeResponse>>
RejectRemoveNodeLogic::RejectRemoveNode(const types::RejectRemoveNodeRequest& req) {
  logger_.Debugf("[RejectRemoveNode] do RejectRemoveNode...,req:{:+}", req);
  co_return co_await StepFor<&Client::RejectRemoveNode>(
      "[RejectRemoveNode] do CascadingClient.RejectRemoveNode", req.node_id,
      [](const pb::RejectRemoveNodeResponse&) { return types::RejectRemoveNodeResponse{}; });
}

}  // namespace qel::app::logic::v1::node
