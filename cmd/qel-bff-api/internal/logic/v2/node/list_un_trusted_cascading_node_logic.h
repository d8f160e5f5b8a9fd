// GET /v2/node/untrusted: the nodes of the tree towards which the current
// node, as source, holds no live trust contract, leaving out the current node
// and its parent. Three backend calls, one after the other: the current node,
// the tree, and one contract query for the current node's trust contracts.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/node.h"

namespace qel::app::logic::v2::node {

class ListUnTrustedCascadingNodeLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  // On a failure there is no answer record.
  boost::asio::awaitable<Reply<types::ListUnTrustedCascadingNodeResponse>>
  ListUnTrustedCascadingNode(const types::ListUnTrustedCascadingNodeRequest& req);
};

}  // namespace qel::app::logic::v2::node
