/*
 * Asks the backend for a tree level and returns the number unchanged.
 */
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_node_tree_level_logic.h"

#include "cmd/qel-bff-api/internal/converter/converter.h"

namespace qel::app::logic::v1::nodes {

boost::asio::awaitable<Reply<types::GetNodeTreeLevelResponse>>
GetNodeTreeLevelLogic::GetNodeTreeLevel(const types::GetNodeTreeLevelRequest& req) {
  logger_.Debugf("[GetNodeTreeLevel] do GetNodeTreeLevel...,req:{}", req);
  // Nothing from the caller has to be sent, so the filler is empty. The log line above is written
  // at the call, before the result is awaited.
  return CallBackend<&cascading::CascadingModuleClient::GetNodeTreeLevel>(
      "[GetNodeTreeLevel] do CascadingClient.GetNodeTreeLevel", [](auto&) {},
      [](const pb::GetNodeTreeLevelResponse& r) {
        return types::GetNodeTreeLevelResponse{.level = r.level()};
      });
}

}  // namespace qel::app::logic::v1::nodes
