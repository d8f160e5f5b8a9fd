/*
 * Lists the trust contracts whose target is the current node, the mirror image of the source list:
 * the sides in current_on and in the join are swapped.
 */
#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/list_trust_contract_as_target_node_logic.h"

#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/rows.h"

namespace qel::app::logic::v2::contract::trust {
namespace {

constexpr JoinNode kTargetJoins[] = {{Side::kSource, "node"}};

// For a contract from node A to the current node B, the row gets A's id from the contract, A's
// realm from the joined node, then B's id and realm from the current node. Swapping the pairs
// would still compile but reverse the parties.
types::TrustContractInfo TargetRowOf(const RowParts& p) {
  const pb::CascadingNode& source = *p.nodes[0];
  return TrustRow(p.contract, p.contract.source_node_id(), source.meta().realm(), p.current_id,
                  p.current_realm);
}

constexpr ContractView<types::TrustContractInfo> kTargetView{
    .name = "ListTrustContractAsTargetNode",
    .details_required = true,
    .root_only = false,
    .types = kTrustTypes,
    .statuses = {},
    .current_on = Side::kTarget,
    .joins = kTargetJoins,
    .ids_once = false,
    .on_page_failure = OnPageFailure::kAnswerSoFar,
    .row_of = &TargetRowOf,
};

}  // namespace

boost::asio::awaitable<Reply<types::ListTrustContractAsTargetNodeResponse>>
ListTrustContractAsTargetNodeLogic::ListTrustContractAsTargetNode(
    const types::ListTrustContractAsTargetNodeRequest& req) {
  co_return co_await RunView(kTargetView, req);
}

}  // namespace qel::app::logic::v2::contract::trust
