/*
 * Builds the trust rows of the contract views. The general builder copies the contract's own
 * fields and takes both parties as plain ids and realms, while the audit form reads them from the
 * joined nodes and passes them on.
 */
#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/rows.h"

#include <string>

namespace qel::app::logic::v2::contract::trust {

types::TrustContractInfo TrustRow(const pb::NodeContract& c, std::string_view source_id,
                                  std::string_view source_realm, std::string_view target_id,
                                  std::string_view target_realm) {
  return types::TrustContractInfo{
      .id = c.id(),
      .status = c.contract_status(),
      .source_node_id = std::string(source_id),
      .source_node_realm = std::string(source_realm),
      .target_nod_id = std::string(target_id),
      .target_node_realm = std::string(target_realm),
      .apply_message = c.apply_message(),
      .accept_message = c.accept_message(),
      .create_at = CreateAtOf(c),
  };
}

types::TrustContractInfo AuditRow(const RowParts& p) {
  // Index 0 is the source and 1 the target because kAuditJoins lists them so; reordering the joins
  // would swap the parties in the row.
  const pb::CascadingNode& source = *p.nodes[0];
  const pb::CascadingNode& target = *p.nodes[1];
  return TrustRow(p.contract, source.id(), source.meta().realm(), target.id(),
                  target.meta().realm());
}

}  // namespace qel::app::logic::v2::contract::trust
