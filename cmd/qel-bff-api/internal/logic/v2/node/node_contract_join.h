// What the children and parent views share: the contract query that fetches
// the contracts a set of nodes names, and the join of its answer with those
// nodes through two hash indexes (contract id to node id, node id to node).
//
// Pure functions over one request's data; safe from any thread.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <string_view>
#include <vector>

#include "api/tovra/svc/cascading/cascading.pb.h"
#include "cmd/qel-bff-api/internal/types/types.h"
#include "framework/logx/logx.h"

namespace qel::app::logic::v2::node {

namespace pb = ::tovra::qel::cascading;

using Contracts = google::protobuf::RepeatedPtrField<pb::NodeContract>;

// A QueryContracts request for every contract (offset 0, limit 0) whose id is
// in `contract_ids`, in that order; no other filter is set.
void FillContractIdQuery(pb::QueryContractsRequest& req,
                         const std::vector<std::string_view>& contract_ids);

// The rows for `contracts`, in their order: each contract beside the node of
// `nodes` that carries its id. A later node with the same contract id or node
// id replaces an earlier one. A contract whose id no node carries is left out
// with the error line "<op> contractId2NodeIdMap[<id>] failed, continue...",
// `op` being the operation in square brackets.
std::vector<types::CascadingInfo> JoinNodesWithContracts(
    const std::vector<const pb::CascadingNode*>& nodes, const Contracts& contracts,
    const logx::Logger& logger, std::string_view op);

}  // namespace qel::app::logic::v2::node
