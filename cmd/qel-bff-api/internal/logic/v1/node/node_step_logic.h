// The four steps of the node removal workflow: check whether a node can be
// removed, pre-remove it, confirm or reject its removal. The backend owns the
// workflow and refuses a step that does not fit with an error code; each
// operation makes one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/node.h"

namespace qel::app::logic::v1::node {

// What the four steps share: each sends only the node id.
class NodeStepLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

 protected:
  template <auto Method, class Convert>
  auto StepFor(std::string_view call_text, const std::string& node_id, Convert convert) const {
    return CallBackend<Method>(
        call_text, [&node_id](auto& r) { r.set_node_id(node_id); }, std::move(convert));
  }
};

class CheckRemoveNodeLogic : public NodeStepLogic {
 public:
  using NodeStepLogic::NodeStepLogic;

  boost::asio::awaitable<Reply<types::CheckRemoveNodeResponse>> CheckRemoveNode(
      const types::CheckRemoveNodeRequest& req);
};

class PreRemoveNodeLogic : public NodeStepLogic {
 public:
  using NodeStepLogic::NodeStepLogic;

  boost::asio::awaitable<Reply<types::PreRemoveNodeResponse>> PreRemoveNode(
      const types::PreRemoveNodeRequest& req);
};

class ConfirmRemoveNodeLogic : public NodeStepLogic {
 public:
  using NodeStepLogic::NodeStepLogic;

  boost::asio::awaitable<Reply<types::ConfirmRemoveNodeResponse>> ConfirmRemoveNode(
      const types::ConfirmRemoveNodeRequest& req);
};

class RejectRemoveNodeLogic : public NodeStepLogic {
 public:
  using NodeStepLogic::NodeStepLogic;

  boost::asio::awaitable<Reply<types::RejectRemoveNodeResponse>> RejectRemoveNode(
      const types::RejectRemoveNodeRequest& req);
};

}  // namespace qel::app::logic::v1::node
