// What the four trust contract views share: the contract type they list, the
// audit views' joins, and how a row is built from its two parties.
//
// Constants and pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "cmd/qel-bff-api/internal/logic/v2/contract/view.h"

namespace qel::app::logic::v2::contract::trust {

inline constexpr pb::ContractType kTrustTypes[] = {pb::CrossNodeTrust};

// The audit views look up a contract's source node first, then its target.
inline constexpr JoinNode kAuditJoins[] = {{Side::kSource, "sourceNode"},
                                           {Side::kTarget, "targetNode"}};

// The row of `c` between the parties given by id and realm.
types::TrustContractInfo TrustRow(const pb::NodeContract& c, std::string_view source_id,
                                  std::string_view source_realm, std::string_view target_id,
                                  std::string_view target_realm);

// The row of an audit view: both parties are join nodes.
types::TrustContractInfo AuditRow(const RowParts& p);

}  // namespace qel::app::logic::v2::contract::trust
