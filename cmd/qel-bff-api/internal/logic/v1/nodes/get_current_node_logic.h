// GET /v1/nodes/current: the node the backend runs on, with its details when asked.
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
using GetCurrentNodeAnswer = record::Owned<converter::kGetCurrentNodeView>;

class GetCurrentNodeLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<GetCurrentNodeAnswer>> GetCurrentNode(
      const types::GetCurrentNodeRequest& req);
};

}  // namespace qel::app::logic::v1::nodes
