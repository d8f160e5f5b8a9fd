#include "cmd/qel-bff-api/internal/logic/v2/node/list_parent_node_cascading_info_logic.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "cmd/qel-bff-api/internal/logic/v2/node/node_contract_join.h"

namespace qel::app::logic::v2::node {

using Client = cascading::CascadingModuleClient;
using ParentResponse = types::ListParentNodeCascadingInfoResponse;

boost::asio::awaitable<Reply<ParentResponse>>
ListParentNodeCascadingInfoLogic::ListParentNodeCascadingInfo(
    const types::ListParentNodeCascadingInfoRequest& req) {
  constexpr std::string_view kOp = "[ListParentNodeCascadingInfo]";
  logger_.Debugf("{} do ListParentNodeCascadingInfo ... req:{}", kOp, req);
  ParentResponse resp;

  errors::Result<pb::GetCurrentNodeParentNodeResponse> parents =
      co_await Call<&Client::GetCurrentNodeParentNode>(
          {.before = "[ListParentNodeCascadingInfo] do CascadingClient.GetCurrentNodeParentNode, "
                     "queryParentNodeReq:{}",
           .failed = "[ListParentNodeCascadingInfo] do CascadingClient.GetCurrentNodeParentNode",
           .success = "[ListParentNodeCascadingInfo] do CascadingClient.GetCurrentNodeParentNode "
                      "success, queryParentNodeResp:{}"},
          [](pb::GetCurrentNodeParentNodeRequest&) {});
  if (parents.error)
    co_return Reply<ParentResponse>{.value = std::move(resp), .error = parents.error};
  if (parents.value.nodes().empty()) {
    logger_.Debugf("{} current node has 0 parent node...", kOp);
    co_return Reply<ParentResponse>{.value = std::move(resp), .error = {}};
  }
  logger_.Debugf("{} current node has parent node, nodes:[{}]", kOp,
                 fmt::join(parents.value.nodes(), " "));

  std::vector<const pb::CascadingNode*> nodes;
  std::vector<std::string_view> contract_ids;
  nodes.reserve(parents.value.nodes_size());
  contract_ids.reserve(parents.value.nodes_size());
  for (const pb::CascadingNode& node : parents.value.nodes()) {
    nodes.push_back(&node);
    contract_ids.push_back(node.contract_id());
  }

  errors::Result<pb::QueryContractsResponse> contracts = co_await Call<&Client::QueryContracts>(
      {.before = "[ListParentNodeCascadingInfo] invoke CascadingClient.QueryContracts, "
                 "queryContractsReq:{}",
       .failed = "[ListParentNodeCascadingInfo] do QueryContract",
       .success = ""},
      [&](pb::QueryContractsRequest& r) { FillContractIdQuery(r, contract_ids); });
  if (contracts.error)
    co_return Reply<ParentResponse>{.value = std::move(resp), .error = contracts.error};
  if (parents.value.nodes_size() != contracts.value.contracts_size()) {
    errors::Error err =
        errors::Error::New(fmt::format("{} info between node and contract not match", kOp));
    logger_.Errorf("{} len(queryParentNodeResp.Nodes) != len(queryContractsResp.Contracts), err:{}",
                   kOp, err.Text());
    co_return Reply<ParentResponse>{.value = std::move(resp), .error = std::move(err)};
  }
  logger_.Debugf("{} QueryContracts success, queryContractsResp:{}", kOp, contracts.value);

  resp.infos = JoinNodesWithContracts(nodes, contracts.value.contracts(), logger_, kOp);
  resp.count = static_cast<std::int64_t>(resp.infos.size());
  resp.total = resp.count;
  co_return Reply<ParentResponse>{.value = std::move(resp), .error = {}};
}

}  // namespace qel::app::logic::v2::node
