/*
 * Answers one page of the current node's children joined with their contracts. The children's
 * message moves into a page on the heap first, and the node pointers, id views and finished rows
 * all refer to messages held there. The total is stored before the contracts are asked for, and
 * the rows are built last, from both messages. Each exit hands the page over through one local
 * helper, whatever it holds by then.
 */
#include "cmd/qel-bff-api/internal/logic/v2/node/list_children_node_cascading_info_logic.h"

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::app::logic::v2::node {

using Client = cascading::CascadingModuleClient;
using ChildrenAnswer = ListChildrenNodeCascadingInfoAnswer;

boost::asio::awaitable<Reply<ChildrenAnswer>>
ListChildrenNodeCascadingInfoLogic::ListChildrenNodeCascadingInfo(
    const types::ListChildrenNodeCascadingInfoRequest& req) {
  constexpr std::string_view kOp = "[ListChildrenNodeCascadingInfo]";
  logger_.Debugf("{} do ListChildrenNodeCascadingInfo ... req:{}", kOp, req);
  // The answer keeps the backend's messages; it is written from them.
  auto page = std::make_unique<JoinedPage<pb::GetCurrentNodeChildrenNodesResponse>>();
  // Moves the page out, so it can serve only one co_return per request; afterwards `page` is null.
  // The heap object itself doesn't move, which keeps the pointers in its rows valid.
  const auto answer = [&page](errors::Error err) {
    return Reply<ChildrenAnswer>{.value = ChildrenAnswer{std::move(page)}, .error = std::move(err)};
  };

  errors::Result<pb::GetCurrentNodeChildrenNodesResponse> children =
      co_await Call<&Client::GetCurrentNodeChildrenNodes>(
          {.before =
               "[ListChildrenNodeCascadingInfo] do CascadingClient.GetCurrentNodeChildrenNodes, "
               "queryChildrenNodeReq:{}",
           .failed =
               "[ListChildrenNodeCascadingInfo] do CascadingClient.GetCurrentNodeChildrenNodes",
           .success =
               "[ListChildrenNodeCascadingInfo] do CascadingClient.GetCurrentNodeChildrenNodes "
               "success, queryChildrenNodeResp:{}"},
          [&](pb::GetCurrentNodeChildrenNodesRequest& r) {
            // The loop below reads each child's contract id from its detail record, not from the
            // list of ids.
            r.set_details_required(true);
            r.mutable_paging_config()->set_offset(req.offset);
            r.mutable_paging_config()->set_limit(req.limit);
          });
  if (children.error) co_return answer(children.error);
  page->nodes = std::move(children.value);
  const pb::GetCurrentNodeChildrenNodesResponse& listed = page->nodes;
  // Either sign of an empty page ends the request here, before the count call, so the total stays
  // 0.
  if (listed.count() == 0 || listed.children_node_ids().empty()) {
    logger_.Debugf("{} current node has 0 child node...", kOp);
    co_return answer({});
  }
  logger_.Debugf("{} current node has {} child node, nodeIds:[{}]", kOp, listed.count(),
                 fmt::join(listed.children_node_ids(), " "));

  errors::Result<pb::CountCurrentNodeChildrenNodesResponse> counted =
      co_await Call<&Client::CountCurrentNodeChildrenNodes>(
          {.before = "",
           .failed =
               "[ListChildrenNodeCascadingInfo] do CascadingClient.CountCurrentNodeChildrenNodes",
           .success = ""},
          [](pb::CountCurrentNodeChildrenNodesRequest&) {});
  if (counted.error) co_return answer(counted.error);
  // Stored before the contract query, so a failure from here on still reports the total beside the
  // error.
  page->total = counted.value.total();

  // The page's nodes in the map's own order; the contract filter follows it.
  std::vector<const pb::CascadingNode*> nodes;
  std::vector<std::string_view> contract_ids;
  nodes.reserve(listed.node_details_size());
  contract_ids.reserve(listed.node_details_size());
  // A protobuf map has no defined iteration order, so the order of the contract ids isn't that of
  // children_node_ids. Filling both vectors in one loop keeps them parallel.
  for (const auto& [id, node] : listed.node_details()) {
    nodes.push_back(&node);
    contract_ids.push_back(node.contract_id());
  }

  errors::Result<pb::QueryContractsResponse> contracts = co_await Call<&Client::QueryContracts>(
      {.before =
           "[ListChildrenNodeCascadingInfo] invoke CascadingClient.GetCurrentNodeChildrenNodes "
           "QueryContracts, queryContractsReq:{}",
       .failed = "[ListChildrenNodeCascadingInfo] do QueryContract",
       .success = ""},
      [&](pb::QueryContractsRequest& r) { FillContractIdQuery(r, contract_ids); });
  if (contracts.error) co_return answer(contracts.error);
  // Only the sizes are compared: 3 nodes against 2 contracts end the request with an error and no
  // rows. With equal sizes, a contract that no node names is still possible, and the join leaves
  // it out.
  if (listed.node_details_size() != contracts.value.contracts_size()) {
    errors::Error err =
        errors::Error::New(fmt::format("{} info between node and contract not match", kOp));
    logger_.Errorf(
        "{} len(queryChildrenNodeResp.NodeDetails) != len(queryContractsResp.Contracts), err:{}",
        kOp, err.Text());
    co_return answer(std::move(err));
  }
  logger_.Debugf("{} QueryContracts success, queryContractsResp:{}", kOp, contracts.value);

  page->contracts = std::move(contracts.value);
  // Joined from the page's own copy and not from the local result, because the rows keep the
  // addresses of these contracts.
  page->rows = JoinNodesWithContracts(nodes, page->contracts.contracts(), logger_, kOp);
  co_return answer({});
}

}  // namespace qel::app::logic::v2::node
