/*
 * Lists trust contracts still unconfirmed, for the root only, by giving RunView a constant view.
 * Apart from name and statuses, the view equals that of the confirmed audit list, so a change to
 * the shared joins or AuditRow affects both.
 */
#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/list_un_confirmed_trust_contract_as_audit_node_logic.h"

#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/rows.h"

namespace qel::app::logic::v2::contract::trust {
namespace {

// AuditRow depends on the order of kAuditJoins, so the two have to be replaced together.
constexpr ContractView<types::TrustContractInfo> kUnconfirmedAuditView{
    .name = "ListUnConfirmedTrustContractAsAuditNode",
    .details_required = true,
    .root_only = true,
    .types = kTrustTypes,
    .statuses = kUnconfirmedStatuses,
    .current_on = std::nullopt,
    .joins = kAuditJoins,
    .ids_once = true,
    .on_page_failure = OnPageFailure::kNull,
    .row_of = &AuditRow,
};

}  // namespace

boost::asio::awaitable<Reply<types::ListUnConfirmedTrustContractAsAuditNodeResponse>>
ListUnConfirmedTrustContractAsAuditNodeLogic::ListUnConfirmedTrustContractAsAuditNode(
    const types::ListUnConfirmedTrustContractAsAuditNodeRequest& req) {
  co_return co_await RunView(kUnconfirmedAuditView, req);
}

}  // namespace qel::app::logic::v2::contract::trust
