// PUT /v1/nodes: new address data for a node; the backend decides which node
// it is, since the request names none. One backend call through the backend
// call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/node.h"

namespace qel::app::logic::v1 {

class UpdateNodeLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::UpdateNodeResponse>> UpdateNode(
      const types::UpdateNodeRequest& req);
};

}  // namespace qel::app::logic::v1
