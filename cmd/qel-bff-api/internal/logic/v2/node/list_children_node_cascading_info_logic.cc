#include "cmd/qel-bff-api/internal/logic/v2/node/list_children_node_cascading_info_logic.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "cmd/qel-bff-api/internal/logic/v2/node/node_contract_join.h"

namespace qel::app::logic::v2::node {

using Client = cascading::CascadingModuleClient;
using ChildrenResponse = types::ListChildrenNodeCascadingInfoResponse;

boost::asio::awaitable<Reply<ChildrenResponse>>
ListChildrenNodeCascadingInfoLogic::ListChildrenNodeCascadingInfo(
    const types::ListChildrenNodeCascadingInfoRequest& req) {
  constexpr std::string_view kOp = "[ListChildrenNodeCascadingInfo]";
  logger_.Debugf("{} do ListChildrenNodeCascadingInfo ... req:{}", kOp, req);
  ChildrenResponse resp;

  errors::Result<pb::GetCurrentNodeChildrenNodesResponse> page =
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
            r.set_details_required(true);
            r.mutable_paging_config()->set_offset(req.offset);
            r.mutable_paging_config()->set_limit(req.limit);
          });
  if (page.error) co_return Reply<ChildrenResponse>{.value = std::move(resp), .error = page.error};
  if (page.value.count() == 0 || page.value.children_node_ids().empty()) {
    logger_.Debugf("{} current node has 0 child node...", kOp);
    co_return Reply<ChildrenResponse>{.value = std::move(resp), .error = {}};
  }
  logger_.Debugf("{} current node has {} child node, nodeIds:[{}]", kOp, page.value.count(),
                 fmt::join(page.value.children_node_ids(), " "));

  errors::Result<pb::CountCurrentNodeChildrenNodesResponse> counted =
      co_await Call<&Client::CountCurrentNodeChildrenNodes>(
          {.before = "",
           .failed =
               "[ListChildrenNodeCascadingInfo] do CascadingClient.CountCurrentNodeChildrenNodes",
           .success = ""},
          [](pb::CountCurrentNodeChildrenNodesRequest&) {});
  if (counted.error)
    co_return Reply<ChildrenResponse>{.value = std::move(resp), .error = counted.error};
  resp.total = counted.value.total();

  // The page's nodes in the map's own order; the contract filter follows it.
  std::vector<const pb::CascadingNode*> nodes;
  std::vector<std::string_view> contract_ids;
  nodes.reserve(page.value.node_details_size());
  contract_ids.reserve(page.value.node_details_size());
  for (const auto& [id, node] : page.value.node_details()) {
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
  if (contracts.error)
    co_return Reply<ChildrenResponse>{.value = std::move(resp), .error = contracts.error};
  if (page.value.node_details_size() != contracts.value.contracts_size()) {
    errors::Error err =
        errors::Error::New(fmt::format("{} info between node and contract not match", kOp));
    logger_.Errorf(
        "{} len(queryChildrenNodeResp.NodeDetails) != len(queryContractsResp.Contracts), err:{}",
        kOp, err.Text());
    co_return Reply<ChildrenResponse>{.value = std::move(resp), .error = std::move(err)};
  }
  logger_.Debugf("{} QueryContracts success, queryContractsResp:{}", kOp, contracts.value);

  resp.infos = JoinNodesWithContracts(nodes, contracts.value.contracts(), logger_, kOp);
  resp.count = static_cast<std::int64_t>(resp.infos.size());
  co_return Reply<ChildrenResponse>{.value = std::move(resp), .error = {}};
}

}  // namespace qel::app::logic::v2::node
