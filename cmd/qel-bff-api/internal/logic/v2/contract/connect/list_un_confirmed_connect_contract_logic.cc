/*
 * Describes one contract list as data and leaves the work to RunView: kView says which contracts
 * to fetch and which node to join, and RowOf turns a contract and its joined node into a row. The
 * current node is the target here, so the joined node is the source, the applicant.
 */
#include "cmd/qel-bff-api/internal/logic/v2/contract/connect/list_un_confirmed_connect_contract_logic.h"

namespace qel::app::logic::v2::contract::connect {
namespace {

constexpr pb::ContractType kTypes[] = {pb::ConnectToParentNode};
// The order here fixes the index in RowParts::nodes: this single entry is what RowOf reads as
// nodes[0].
constexpr JoinNode kJoins[] = {{Side::kSource, "sourceNode"}};

types::ConnectContractInfo RowOf(const RowParts& p) {
  // Must point to the joined source node, since the row's node id, realm and name all come from
  // it.
  const pb::CascadingNode& source = *p.nodes[0];
  return types::ConnectContractInfo{
      .id = p.contract.id(),
      .status = p.contract.contract_status(),
      .source_node_id = source.id(),
      .source_node_realm = source.meta().realm(),
      .source_node_name = source.meta().name(),
      .create_at = CreateAtOf(p.contract),
  };
}

constexpr ContractView<types::ConnectContractInfo> kView{
    .name = "ListUnConfirmedConnectContract",
    .details_required = false,
    .root_only = false,
    .types = kTypes,
    .statuses = kUnconfirmedStatuses,
    .current_on = Side::kTarget,
    .joins = kJoins,
    .ids_once = false,
    .on_page_failure = OnPageFailure::kNull,
    .row_of = &RowOf,
};

}  // namespace

boost::asio::awaitable<Reply<types::ListUnConfirmedConnectContractResponse>>
ListUnConfirmedConnectContractLogic::ListUnConfirmedConnectContract(
    const types::ListUnConfirmedConnectContractRequest& req) {
  co_return co_await RunView(kView, req);
}

}  // namespace qel::app::logic::v2::contract::connect
