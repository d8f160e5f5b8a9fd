// GET /v1/nodes/tree: every node of the tree.
// The logic makes exactly one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/node.h"

namespace qel::app::logic::v1::nodes {

class GetNodeTreeLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::GetNodeTreeResponse>> GetNodeTree(
      const types::GetNodeTreeRequest& req);
};

}  // namespace qel::app::logic::v1::nodes
