/*
 * Asks the backend for one page of children and keeps the response message itself as the answer,
 * read through kChildrenNodesView, instead of building an API struct here.
 */
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_current_node_children_nodes_logic.h"

namespace qel::app::logic::v1::nodes {

boost::asio::awaitable<Reply<GetCurrentNodeChildrenNodesAnswer>>
GetCurrentNodeChildrenNodesLogic::GetCurrentNodeChildrenNodes(
    const types::GetCurrentNodeChildrenNodesRequest& req) {
  logger_.Debugf("[GetCurrentNodeChildrenNodes] do GetCurrentNodeChildrenNodes...,req:{:+}", req);
  return CallBackend<&cascading::CascadingModuleClient::GetCurrentNodeChildrenNodes>(
      "[GetCurrentNodeChildrenNodes] do CascadingClient.GetCurrentNodeChildrenNodes",
      [&](pb::GetCurrentNodeChildrenNodesRequest& r) {
        r.set_details_required(req.require_details);
        // The paging config is always sent, 0 and 0 when the caller gave none.
        r.mutable_paging_config()->set_offset(req.offset);
        // The second mutable call returns the same submessage, so the offset set above is kept.
        r.mutable_paging_config()->set_limit(req.limit);
      },
      [](pb::GetCurrentNodeChildrenNodesResponse&& r) {
        // The message is moved in because the answer is used after this converter has returned.
        return record::Own<converter::kChildrenNodesView>(std::move(r));
      });
}

}  // namespace qel::app::logic::v1::nodes
