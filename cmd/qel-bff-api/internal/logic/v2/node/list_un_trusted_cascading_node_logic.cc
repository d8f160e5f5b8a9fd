/*
 * Works out which nodes of the tree the current node has yet to trust. It reads the current node,
 * then the tree, then the trust contracts that have the current node as source, and stops at the
 * first call that fails. The targets of those contracts form a set, and one pass over the tree
 * drops the current node, its parent and the members of that set. For example, in a tree of A, B,
 * C and D, where B is current, A its parent and C already a target, the answer is D alone.
 */
#include "cmd/qel-bff-api/internal/logic/v2/node/list_un_trusted_cascading_node_logic.h"

#include <string_view>
#include <unordered_set>

#include "cmd/qel-bff-api/internal/converter/converter.h"
#include "framework/utils/slices/slices.h"

namespace qel::app::logic::v2::node {

using Client = cascading::CascadingModuleClient;
using UnTrustedResponse = types::ListUnTrustedCascadingNodeResponse;

namespace {

// A trust contract in one of these states keeps its target off the list.
constexpr pb::ContractStatus kLiveTrustStatuses[] = {
    pb::APPROVED, pb::CREATED, pb::PENDING, pb::DELETING, pb::COMPLETED, pb::CONFIRMED,
};

}  // namespace

boost::asio::awaitable<Reply<UnTrustedResponse>>
ListUnTrustedCascadingNodeLogic::ListUnTrustedCascadingNode(
    const types::ListUnTrustedCascadingNodeRequest&) {
  // Most lines carry the operation as a field; the first call's failure and
  // the third call's request line go through the request-scoped logger.
  logx::Logger with_method = logger_;
  with_method.WithField("method", "ListUnTrustedCascadingNode");

  errors::Result<pb::GetCurrentNodeResponse> current = co_await Call<&Client::GetCurrentNode>(
      {.before = "do CascadingClient.GetCurrentNode",
       .failed = "do CascadingClient.GetCurrentNode",
       .success = " do CascadingClient.GetCurrentNode success, response:{}",
       .before_logger = &with_method,
       .success_logger = &with_method},
      [](pb::GetCurrentNodeRequest& r) { r.set_details_required(true); });
  if (current.error)
    co_return Reply<UnTrustedResponse>{.value = std::nullopt, .error = current.error};

  errors::Result<pb::GetNodeTreeResponse> tree = co_await Call<&Client::GetNodeTree>(
      {.before = " do CascadingClient.GetNodeTree",
       .failed = "do CascadingClient.GetNodeTree",
       .success = "do CascadingClient.GetNodeTree success, response:{}",
       .before_logger = &with_method,
       .failed_logger = &with_method,
       .success_logger = &with_method},
      [](pb::GetNodeTreeRequest&) {});
  if (tree.error) co_return Reply<UnTrustedResponse>{.value = std::nullopt, .error = tree.error};

  // Refers into `current`, which lives in the coroutine's frame until the end, so it outlasts the
  // wait for the contracts.
  const std::string& current_id = current.value.node_id();
  errors::Result<pb::QueryContractsResponse> trusts = co_await Call<&Client::QueryContracts>(
      {.before = "do CascadingClient.QueryContracts, queryContractsReq:{}",
       .failed = "QueryContract failed",
       .success = "",
       .failed_logger = &with_method},
      [&](pb::QueryContractsRequest& r) {
        // Offset 0 with limit 0 asks for every contract that passes the filter.
        r.mutable_paging_config();
        pb::ContractFilterOption* filter = r.mutable_filter_option();
        filter->add_type_filters(pb::CrossNodeTrust);
        // Only contracts with the current node as source count; one in which it is the target
        // doesn't take the other node off the list.
        filter->add_source_node_filters(current_id);
        // The backend does the selection by status, so a target whose trust contract is in another
        // state isn't returned here and stays on the list.
        for (pb::ContractStatus s : kLiveTrustStatuses) filter->add_status_filters(s);
      });
  if (trusts.error)
    co_return Reply<UnTrustedResponse>{.value = std::nullopt, .error = trusts.error};

  // Holds views of the ids in `trusts`, which must outlive it. Several contracts towards one
  // target collapse into one entry.
  std::unordered_set<std::string_view> trusted;
  trusted.reserve(trusts.value.contracts_size());
  for (const pb::NodeContract& c : trusts.value.contracts()) trusted.insert(c.target_node_id());

  // A current node sent without its record, or a root, has no parent to
  // leave out.
  std::string_view parent_id;
  // Stays empty when there is no parent, and the loop below then skips the parent test.
  if (current.value.has_node_detail()) parent_id = current.value.node_detail().parent_node_id();
  std::vector<const pb::CascadingNode*> untrusted;
  untrusted.reserve(tree.value.nodes_size());
  for (const pb::CascadingNode& n : tree.value.nodes()) {
    // Either sign is enough to recognise the current node: its id or the flag set in the tree.
    if (n.id() == current_id || n.is_current()) continue;
    if (!parent_id.empty() && n.id() == parent_id) continue;
    if (trusted.contains(n.id())) continue;
    // Keeps the address of the node in `tree`, in tree order; conversion waits until the list is
    // complete, while `tree` is still alive.
    untrusted.push_back(&n);
  }
  co_return Reply<UnTrustedResponse>{
      .value =
          UnTrustedResponse{.nodes = slices::Into(untrusted,
                                                  [](const pb::CascadingNode* n) {
                                                    return converter::ProtoCascadingNode2Api(*n);
                                                  })},
      .error = {}};
}

}  // namespace qel::app::logic::v2::node
