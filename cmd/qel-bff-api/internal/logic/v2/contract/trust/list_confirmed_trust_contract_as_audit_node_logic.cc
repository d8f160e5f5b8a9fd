/*
 * Lists confirmed trust contracts for the root through RunView. The types, joins and row builder
 * are shared with the unconfirmed audit list, whose view differs only in name and statuses.
 */
#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/list_confirmed_trust_contract_as_audit_node_logic.h"

#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/rows.h"

namespace qel::app::logic::v2::contract::trust {
namespace {

// TIMEOUT belongs to this list too, beside COMPLETED and CONFIRMED.
constexpr pb::ContractStatus kConfirmedStatuses[] = {pb::COMPLETED, pb::CONFIRMED, pb::TIMEOUT};

// With no value in current_on, neither side is tied to the current node, so contracts between two
// other nodes are listed as well.
constexpr ContractView<types::TrustContractInfo> kConfirmedAuditView{
    .name = "ListConfirmedTrustContractAsAuditNode",
    .details_required = true,
    .root_only = true,
    .types = kTrustTypes,
    .statuses = kConfirmedStatuses,
    .current_on = std::nullopt,
    .joins = kAuditJoins,
    .ids_once = true,
    .on_page_failure = OnPageFailure::kNull,
    .row_of = &AuditRow,
};

}  // namespace

boost::asio::awaitable<Reply<types::ListConfirmedTrustContractAsAuditNodeResponse>>
ListConfirmedTrustContractAsAuditNodeLogic::ListConfirmedTrustContractAsAuditNode(
    const types::ListConfirmedTrustContractAsAuditNodeRequest& req) {
  co_return co_await RunView(kConfirmedAuditView, req);
}

}  // namespace qel::app::logic::v2::contract::trust
