// POST /v1/contracts: a node applies to join a parent node.
// The logic makes exactly one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"

namespace qel::app::logic::v1 {

class CreateConnectContractLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::CreateConnectContractResponse>> CreateConnectContract(
      const types::CreateConnectContractRequest& req);
};

}  // namespace qel::app::logic::v1
