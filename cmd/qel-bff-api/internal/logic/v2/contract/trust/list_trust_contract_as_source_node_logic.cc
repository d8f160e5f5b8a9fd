/*
 * Lists the trust contracts whose source is the current node. RunView follows kSourceView, and
 * SourceRowOf builds each row from the contract and its joined target.
 */
#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/list_trust_contract_as_source_node_logic.h"

#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/rows.h"

namespace qel::app::logic::v2::contract::trust {
namespace {

constexpr JoinNode kSourceJoins[] = {{Side::kTarget, "node"}};

// Only the target's realm comes from the joined node; its id is in the contract, and the source
// pair is the current node's own. TrustRow takes the source pair first, then the target pair.
types::TrustContractInfo SourceRowOf(const RowParts& p) {
  const pb::CascadingNode& target = *p.nodes[0];
  return TrustRow(p.contract, p.current_id, p.current_realm, p.contract.target_node_id(),
                  target.meta().realm());
}

// An empty statuses list means no filter by state.
constexpr ContractView<types::TrustContractInfo> kSourceView{
    .name = "ListTrustContractAsSourceNode",
    .details_required = true,
    .root_only = false,
    .types = kTrustTypes,
    .statuses = {},
    .current_on = Side::kSource,
    .joins = kSourceJoins,
    .ids_once = false,
    .on_page_failure = OnPageFailure::kAnswerSoFar,
    .row_of = &SourceRowOf,
};

}  // namespace

boost::asio::awaitable<Reply<types::ListTrustContractAsSourceNodeResponse>>
ListTrustContractAsSourceNodeLogic::ListTrustContractAsSourceNode(
    const types::ListTrustContractAsSourceNodeRequest& req) {
  co_return co_await RunView(kSourceView, req);
}

}  // namespace qel::app::logic::v2::contract::trust
