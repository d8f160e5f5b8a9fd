/*
 * Fetches and joins the contracts that a set of nodes names. The caller sends the filled query,
 * stores the answer where it will stay, and only then joins, since the rows point at the caller's
 * nodes and contracts.
 */
#include "cmd/qel-bff-api/internal/logic/v2/node/node_contract_join.h"

#include <optional>

#include "framework/utils/slices/join.h"

namespace qel::app::logic::v2::node {

void FillContractIdQuery(pb::QueryContractsRequest& req,
                         const std::vector<std::string_view>& contract_ids) {
  // Offset 0 with limit 0 asks for every contract that passes the filter.
  req.mutable_paging_config();
  auto* ids = req.mutable_filter_option()->mutable_contract_id_filters();
  ids->Reserve(static_cast<int>(contract_ids.size()));
  for (std::string_view id : contract_ids) ids->Add(std::string(id));
}

std::vector<JoinedRow> JoinNodesWithContracts(const std::vector<const pb::CascadingNode*>& nodes,
                                              const Contracts& contracts,
                                              const logx::Logger& logger, std::string_view op) {
  auto deref = [](const pb::CascadingNode* n) -> const pb::CascadingNode& { return *n; };
  auto contract_id = [](const pb::CascadingNode& n) -> const std::string& {
    return n.contract_id();
  };
  auto id = [](const pb::CascadingNode& n) -> const std::string& { return n.id(); };
  // Both indexes lead to nodes, the first under the contract id and the second under the node id.
  const auto contract_id_to_node_id = slices::IndexBy(nodes, contract_id, deref);
  const auto node_id_to_node = slices::IndexBy(nodes, id, deref);
  std::vector<JoinedRow> rows;
  slices::JoinInOrder(
      contracts,
      [&](const pb::NodeContract& contract) -> std::optional<JoinedRow> {
        const pb::CascadingNode* by_contract =
            slices::Lookup(contract_id_to_node_id, contract.id());
        // The second lookup settles duplicates by node id. If two entries share id n1, the earlier
        // naming contract c1 and the later c2, then c1 finds the earlier entry, whose id leads to
        // the later one, and both rows show the later entry.
        const pb::CascadingNode* node =
            by_contract ? slices::Lookup(node_id_to_node, by_contract->id()) : nullptr;
        if (node == nullptr) {
          logger.Errorf("{} contractId2NodeIdMap[{}] failed, continue...", op, contract.id());
          return std::nullopt;
        }
        return JoinedRow{.node = node, .contract = &contract};
      },
      rows);
  return rows;
}

}  // namespace qel::app::logic::v2::node
