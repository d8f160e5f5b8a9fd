// DELETE /v1/node: removes a node in one step, synchronously or by force as
// `removeType` says. One backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/node.h"

namespace qel::app::logic::v1 {

class RemoveNodeLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::RemoveNodeResponse>> RemoveNode(
      const types::RemoveNodeRequest& req);
};

}  // namespace qel::app::logic::v1
