// GET /v1/nodes: one node by id or realm, both of which may be empty.
// The logic makes exactly one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/node.h"

namespace qel::app::logic::v1 {

class GetNodeLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::GetNodeResponse>> GetNode(const types::GetNodeRequest& req);
};

}  // namespace qel::app::logic::v1
