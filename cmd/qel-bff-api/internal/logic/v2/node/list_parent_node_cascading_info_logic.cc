/*
 * Answers the current node's parents, each joined with its contract. The parents' message is moved
 * into a page on the heap, its contract ids drive a single contract query, and the join then fills
 * the rows with pointers into the two messages that the page owns. The page must therefore take
 * over each message before anything points into it. The total comes from the rows, with no count
 * call.
 */
#include "cmd/qel-bff-api/internal/logic/v2/node/list_parent_node_cascading_info_logic.h"

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::app::logic::v2::node {

using Client = cascading::CascadingModuleClient;
using ParentAnswer = ListParentNodeCascadingInfoAnswer;

boost::asio::awaitable<Reply<ParentAnswer>>
ListParentNodeCascadingInfoLogic::ListParentNodeCascadingInfo(
    const types::ListParentNodeCascadingInfoRequest& req) {
  constexpr std::string_view kOp = "[ListParentNodeCascadingInfo]";
  logger_.Debugf("{} do ListParentNodeCascadingInfo ... req:{}", kOp, req);
  // The answer keeps the backend's messages; it is written from them.
  auto page = std::make_unique<JoinedPage<pb::GetCurrentNodeParentNodeResponse>>();
  // Gives the page away, so it may run once per request and must be the last use of `page` and of
  // what refers to it.
  const auto answer = [&page](errors::Error err) {
    return Reply<ParentAnswer>{.value = ParentAnswer{std::move(page)}, .error = std::move(err)};
  };

  errors::Result<pb::GetCurrentNodeParentNodeResponse> parents =
      co_await Call<&Client::GetCurrentNodeParentNode>(
          {.before = "[ListParentNodeCascadingInfo] do CascadingClient.GetCurrentNodeParentNode, "
                     "queryParentNodeReq:{}",
           .failed = "[ListParentNodeCascadingInfo] do CascadingClient.GetCurrentNodeParentNode",
           .success = "[ListParentNodeCascadingInfo] do CascadingClient.GetCurrentNodeParentNode "
                      "success, queryParentNodeResp:{}"},
          [](pb::GetCurrentNodeParentNodeRequest&) {});
  if (parents.error) co_return answer(parents.error);
  page->nodes = std::move(parents.value);
  const pb::GetCurrentNodeParentNodeResponse& listed = page->nodes;
  // No parents is a normal answer: the empty page goes back without an error, and the contract
  // query isn't sent.
  if (listed.nodes().empty()) {
    logger_.Debugf("{} current node has 0 parent node...", kOp);
    co_return answer({});
  }
  logger_.Debugf("{} current node has parent node, nodes:[{}]", kOp,
                 fmt::join(listed.nodes(), " "));

  std::vector<const pb::CascadingNode*> nodes;
  // These views point into the parents' message held by the page, so they stay valid while the
  // coroutine waits for the contracts.
  std::vector<std::string_view> contract_ids;
  nodes.reserve(listed.nodes_size());
  contract_ids.reserve(listed.nodes_size());
  for (const pb::CascadingNode& node : listed.nodes()) {
    nodes.push_back(&node);
    contract_ids.push_back(node.contract_id());
  }

  errors::Result<pb::QueryContractsResponse> contracts = co_await Call<&Client::QueryContracts>(
      {.before = "[ListParentNodeCascadingInfo] invoke CascadingClient.QueryContracts, "
                 "queryContractsReq:{}",
       .failed = "[ListParentNodeCascadingInfo] do QueryContract",
       .success = ""},
      [&](pb::QueryContractsRequest& r) { FillContractIdQuery(r, contract_ids); });
  if (contracts.error) co_return answer(contracts.error);
  // An unequal number of nodes and contracts fails the whole request: 1 parent with 0 contracts
  // gives an error, not a row without its contract.
  if (listed.nodes_size() != contracts.value.contracts_size()) {
    errors::Error err =
        errors::Error::New(fmt::format("{} info between node and contract not match", kOp));
    logger_.Errorf("{} len(queryParentNodeResp.Nodes) != len(queryContractsResp.Contracts), err:{}",
                   kOp, err.Text());
    co_return answer(std::move(err));
  }
  logger_.Debugf("{} QueryContracts success, queryContractsResp:{}", kOp, contracts.value);

  page->contracts = std::move(contracts.value);
  page->rows = JoinNodesWithContracts(nodes, page->contracts.contracts(), logger_, kOp);
  // Counts rows and not parents. With 2 parents and 2 contracts, one of them with an id that no
  // parent names, the join yields 1 row and the total is 1.
  page->total = static_cast<std::int64_t>(page->rows.size());
  co_return answer({});
}

}  // namespace qel::app::logic::v2::node
