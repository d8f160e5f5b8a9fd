// What the children and parent views share: the contract query that fetches
// the contracts a set of nodes names, the join of its answer with those nodes
// through two hash indexes (contract id to node id, node id to node), and the
// page that keeps the backend's answers and is written straight from them.
//
// Pure functions over one request's data; safe from any thread.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/tovra/svc/cascading/cascading.pb.h"
#include "cmd/qel-bff-api/internal/converter/converter.h"
#include "cmd/qel-bff-api/internal/types/types.h"
#include "framework/logx/logx.h"

namespace qel::app::logic::v2::node {

namespace pb = ::tovra::qel::cascading;

using Contracts = google::protobuf::RepeatedPtrField<pb::NodeContract>;

// One row of a node view: a node and the contract that joins it, both in the
// backend's answers that the page keeps.
struct JoinedRow {
  const pb::CascadingNode* node = nullptr;
  const pb::NodeContract* contract = nullptr;
};

inline constexpr auto kCascadingInfoView = record::ViewOf<types::CascadingInfo, JoinedRow>(
    record::Read(&types::CascadingInfo::node,
                 [](const JoinedRow& r) { return record::From<converter::kNodeView>{r.node}; }),
    record::Read(&types::CascadingInfo::contract, [](const JoinedRow& r) {
      return record::From<converter::kContractInfoView>{r.contract};
    }));

// A page of a node view as the backend answered it: the message that holds
// the nodes, the contracts' answer, the total, and the rows pointing into both.
template <class NodesMessage>
struct JoinedPage {
  NodesMessage nodes;
  pb::QueryContractsResponse contracts;
  std::int64_t total = 0;
  std::vector<JoinedRow> rows;
};

// The page written as the record `Page` (a types::CascadingInfoPage): its
// count is the number of rows, its rows [] when there are none.
template <class Page, class NodesMessage>
inline constexpr auto kJoinedPageView = record::ViewOf<Page, JoinedPage<NodesMessage>>(
    record::Read(&Page::count,
                 [](const JoinedPage<NodesMessage>& p) {
                   return static_cast<std::int64_t>(p.rows.size());
                 }),
    record::Read(&Page::total, [](const JoinedPage<NodesMessage>& p) { return p.total; }),
    record::Read(&Page::infos, [](const JoinedPage<NodesMessage>& p) {
      return record::ListOf<record::From<kCascadingInfoView>>(p.rows, false);
    }));

// A node view's answer: the page on the heap, so rows keep pointing into it.
template <class Page, class NodesMessage>
using JoinedAnswer = record::Owned<kJoinedPageView<Page, NodesMessage>>;

// A QueryContracts request for every contract (offset 0, limit 0) whose id is
// in `contract_ids`, in that order; no other filter is set.
void FillContractIdQuery(pb::QueryContractsRequest& req,
                         const std::vector<std::string_view>& contract_ids);

// The rows for `contracts`, in their order: each contract beside the node of
// `nodes` that carries its id. A later node with the same contract id or node
// id replaces an earlier one. A contract whose id no node carries is left out
// with the error line "<op> contractId2NodeIdMap[<id>] failed, continue...",
// `op` being the operation in square brackets.
std::vector<JoinedRow> JoinNodesWithContracts(const std::vector<const pb::CascadingNode*>& nodes,
                                              const Contracts& contracts,
                                              const logx::Logger& logger, std::string_view op);

}  // namespace qel::app::logic::v2::node
