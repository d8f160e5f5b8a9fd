// GET /v1/nodes/current/children: one page of the current node's children.
// The logic makes exactly one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/converter/converter.h"
#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/node.h"

namespace qel::app::logic::v1::nodes {

// The answer, written straight from the backend's message.
using GetCurrentNodeChildrenNodesAnswer = record::Owned<converter::kChildrenNodesView>;

class GetCurrentNodeChildrenNodesLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<GetCurrentNodeChildrenNodesAnswer>> GetCurrentNodeChildrenNodes(
      const types::GetCurrentNodeChildrenNodesRequest& req);
};

}  // namespace qel::app::logic::v1::nodes
