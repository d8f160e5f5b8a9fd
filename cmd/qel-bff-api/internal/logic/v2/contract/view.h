// The pipeline of the /v2 contract views: the current node, the count and one
// page of the contracts matching a filter built around it, the nodes that the
// page names in one batch, and a hash join of the two in page order. Each
// view is a ContractView description; none repeats the pipeline. A view costs
// four backend calls whatever the page size (one when an audit view is asked
// of a node that is not the root).
//
// Descriptions are constants shared by all requests; the pipeline runs on
// one request's coroutine through that request's logic object.
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"
#include "framework/utils/slices/join.h"

namespace qel::app::logic::v2::contract {

// The side of a contract a node stands on.
enum class Side { kSource, kTarget };

// A node joined to each contract of the page: its side, and how the skip
// lines name it ("sourceNode", "node", ...).
struct JoinNode {
  Side side;
  std::string_view label;
};

// What one row is built from. `nodes` holds the join nodes in the order of
// the view's `joins`; each was found and carries its meta.
struct RowParts {
  const pb::NodeContract& contract;
  // The current node's id, and its realm ("" when its detail or meta is absent).
  std::string_view current_id;
  std::string_view current_realm;
  std::span<const pb::CascadingNode* const> nodes;
};

// What `data` holds when counting or fetching the page fails.
enum class OnPageFailure { kNull, kAnswerSoFar };

template <class Row>
struct ContractView {
  // The operation's name in its log lines.
  std::string_view name;
  // Whether GetCurrentNode is asked for the node's detail.
  bool details_required = false;
  // Audit views: a current node that is not the root answers the empty page.
  bool root_only = false;
  std::span<const pb::ContractType> types;
  std::span<const pb::ContractStatus> statuses;
  // The node filter that carries the current node's id, if any.
  std::optional<Side> current_on;
  // The nodes joined to each contract, in the order they are looked up.
  std::span<const JoinNode> joins;
  // Whether QueryNodes gets each id once, in order of first appearance, or
  // one id per contract and join.
  bool ids_once = false;
  OnPageFailure on_page_failure = OnPageFailure::kAnswerSoFar;
  Row (*row_of)(const RowParts&) = nullptr;
};

// The contract states the unconfirmed views list.
inline constexpr pb::ContractStatus kUnconfirmedStatuses[] = {pb::PENDING, pb::CREATED,
                                                              pb::DELETING};

// The id of the node on `side` of `c`.
inline const std::string& NodeIdOn(const pb::NodeContract& c, Side side) {
  return side == Side::kSource ? c.source_node_id() : c.target_node_id();
}

// The contract's creation time as the rows show it.
std::string CreateAtOf(const pb::NodeContract& c);

// The base of the five view logic classes.
class ContractViewLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

 protected:
  // Runs `view` for the bound request `req` (a record with `offset` and
  // `limit`). A failure may come with a partial answer, as the view says.
  template <class Row, class Req>
  boost::asio::awaitable<Reply<types::ContractViewPage<Row>>> RunView(const ContractView<Row>& view,
                                                                      const Req& req) const;
};

// GCC 12 inlines the coroutine frame's allocation and release into this
// function and takes Asio's recycling allocator (aligned_alloc, then its own
// operator delete) for a mismatch; the pair is Asio's and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class Row, class Req>
boost::asio::awaitable<Reply<types::ContractViewPage<Row>>> ContractViewLogic::RunView(
    const ContractView<Row>& view, const Req& req) const {
  using Answer = Reply<types::ContractViewPage<Row>>;
  using Client = cascading::CascadingModuleClient;
  const std::string_view name = view.name;
  logger_.Debugf("[{}] do {} ... req:{}", name, name, req);
  types::ContractViewPage<Row> page;

  pb::GetCurrentNodeRequest current_req;
  current_req.set_details_required(view.details_required);
  errors::Result<pb::GetCurrentNodeResponse> current =
      co_await CallBackendRaw<&Client::GetCurrentNode>(
          fmt::format("[{}] do CascadingClient.GetCurrentNode", name), std::move(current_req));
  if (current.error) co_return Answer{.value = std::move(page), .error = current.error};
  logger_.Debugf("[{}] do CascadingClient.GetCurrentNode success, nodeId:{}", name,
                 current.value.node_id());
  const bool has_detail = current.value.has_node_detail();
  const pb::CascadingNode& detail = current.value.node_detail();
  if (view.root_only && !(has_detail && detail.is_root())) {
    logger_.Errorf(
        "[{}] parse current node failed, currentNode.NodeDetail == nil || "
        "!currentNode.NodeDetail.IsRoot",
        name);
    co_return Answer{.value = std::move(page), .error = {}};
  }

  // One filter serves the count and the page.
  pb::ContractFilterOption filter;
  for (pb::ContractType t : view.types) filter.add_type_filters(t);
  for (pb::ContractStatus s : view.statuses) filter.add_status_filters(s);
  if (view.current_on) {
    *(*view.current_on == Side::kSource ? filter.add_source_node_filters()
                                        : filter.add_target_node_filters()) =
        current.value.node_id();
  }
  const auto page_failed = [&](errors::Error err) {
    if (view.on_page_failure == OnPageFailure::kNull) {
      return Answer{.value = std::nullopt, .error = std::move(err)};
    }
    return Answer{.value = std::move(page), .error = std::move(err)};
  };

  pb::CountContractsRequest count_req;
  *count_req.mutable_filter_option() = filter;
  errors::Result<pb::CountContractsResponse> count =
      co_await CallBackendRaw<&Client::CountContracts>(
          fmt::format("[{}] do CascadingClient.CountContracts", name), std::move(count_req));
  if (count.error) co_return page_failed(count.error);
  page.total = count.value.total();

  pb::QueryContractsRequest query_req;
  query_req.mutable_paging_config()->set_offset(req.offset);
  query_req.mutable_paging_config()->set_limit(req.limit);
  *query_req.mutable_filter_option() = std::move(filter);
  logger_.Debugf("[{}] do CascadingClient.QueryContracts, queryContractsReq:{}", name, query_req);
  errors::Result<pb::QueryContractsResponse> contracts =
      co_await CallBackendRaw<&Client::QueryContracts>(fmt::format("[{}] QueryContract", name),
                                                       std::move(query_req));
  if (contracts.error) co_return page_failed(contracts.error);
  logger_.Debugf("[{}] QueryContracts success, queryContractsResp:{}", name, contracts.value);

  // The page's node ids, for one batch call; sent also when there are none.
  pb::QueryNodesRequest nodes_req;
  auto* ids = nodes_req.mutable_filter_option()->mutable_id_filters();
  std::vector<std::string_view> named;
  named.reserve(static_cast<std::size_t>(contracts.value.contracts_size()) * view.joins.size());
  for (const pb::NodeContract& c : contracts.value.contracts()) {
    for (const JoinNode& j : view.joins) named.push_back(NodeIdOn(c, j.side));
  }
  if (view.ids_once) named = slices::FirstOccurrences(named);
  ids->Reserve(static_cast<int>(named.size()));
  for (std::string_view id : named) ids->Add(std::string(id));
  errors::Result<pb::QueryNodesResponse> nodes = co_await CallBackendRaw<&Client::QueryNodes>(
      fmt::format("[{}] invoke CascadingClient.QueryNodes", name), std::move(nodes_req));
  if (nodes.error) co_return Answer{.value = std::move(page), .error = nodes.error};
  logger_.Debugf("[{}] invole CascadingClient.QueryNodes success", name);

  const auto index = slices::IndexBy(
      nodes.value.nodes(), [](const pb::CascadingNode& n) -> const std::string& { return n.id(); });
  const std::string_view current_realm =
      has_detail && detail.has_meta() ? std::string_view(detail.meta().realm()) : "";
  std::vector<const pb::CascadingNode*> found(view.joins.size());
  slices::JoinInOrder(
      contracts.value.contracts(),
      [&](const pb::NodeContract& c) -> std::optional<Row> {
        for (std::size_t i = 0; i < view.joins.size(); ++i) {
          const std::string& id = NodeIdOn(c, view.joins[i].side);
          const pb::CascadingNode* node = slices::Lookup(index, id);
          if (node == nullptr) {
            logger_.Debugf("[{}] can not find {}:{} , ignore...", name, view.joins[i].label, id);
            return std::nullopt;
          }
          if (!node->has_meta()) {
            logger_.Debugf("[{}] Meta of {}:{} is nil, ignore...", name, view.joins[i].label, id);
            return std::nullopt;
          }
          found[i] = node;
        }
        return view.row_of(RowParts{.contract = c,
                                    .current_id = current.value.node_id(),
                                    .current_realm = current_realm,
                                    .nodes = found});
      },
      page.infos);
  page.count = static_cast<std::int64_t>(page.infos.size());
  co_return Answer{.value = std::move(page), .error = {}};
}
#pragma GCC diagnostic pop

}  // namespace qel::app::logic::v2::contract
