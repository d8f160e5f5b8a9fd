// GET /v2/node/parent/info: the current node's parent nodes as the backend
// reports them, each beside the contract its `contract_id` names. Two backend
// calls at most, one after the other: the parents, then one contract query.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/node/node_contract_join.h"
#include "cmd/qel-bff-api/internal/types/node.h"

namespace qel::app::logic::v2::node {

using ListParentNodeCascadingInfoAnswer =
    JoinedAnswer<types::ListParentNodeCascadingInfoResponse, pb::GetCurrentNodeParentNodeResponse>;

class ListParentNodeCascadingInfoLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  // On a failure the answer is the empty page beside the error.
  boost::asio::awaitable<Reply<ListParentNodeCascadingInfoAnswer>> ListParentNodeCascadingInfo(
      const types::ListParentNodeCascadingInfoRequest& req);
};

}  // namespace qel::app::logic::v2::node
