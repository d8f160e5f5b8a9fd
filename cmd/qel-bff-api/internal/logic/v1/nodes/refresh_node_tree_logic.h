// POST /v1/nodes/tree/refresh: has the backend rebuild the tree and returns it.
// The logic makes exactly one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/node.h"

namespace qel::app::logic::v1::nodes {

class RefreshNodeTreeLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::RefreshNodeTreeResponse>> RefreshNodeTree(
      const types::RefreshNodeTreeRequest& req);
};

}  // namespace qel::app::logic::v1::nodes
