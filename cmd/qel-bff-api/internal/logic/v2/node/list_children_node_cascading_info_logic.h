// GET /v2/node/children/info: one page of the current node's children, each
// beside the contract its `contract_id` names, with the number of all
// children. Three backend calls at most, one after the other: the page, the
// count, and one contract query for the whole page.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/node/node_contract_join.h"
#include "cmd/qel-bff-api/internal/types/node.h"

namespace qel::app::logic::v2::node {

using ListChildrenNodeCascadingInfoAnswer =
    JoinedAnswer<types::ListChildrenNodeCascadingInfoResponse,
                 pb::GetCurrentNodeChildrenNodesResponse>;

class ListChildrenNodeCascadingInfoLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  // On a failure the answer still holds what was known by then (the total
  // once counted) beside the error.
  boost::asio::awaitable<Reply<ListChildrenNodeCascadingInfoAnswer>> ListChildrenNodeCascadingInfo(
      const types::ListChildrenNodeCascadingInfoRequest& req);
};

}  // namespace qel::app::logic::v2::node
