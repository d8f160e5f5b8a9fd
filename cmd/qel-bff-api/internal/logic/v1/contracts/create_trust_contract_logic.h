// POST /v1/contracts/trust: the current node asks another node of the tree to
// trust it, naming the audit nodes.
// The logic makes exactly one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"

namespace qel::app::logic::v1::contracts {

class CreateTrustContractLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::CreateTrustContractResponse>> CreateTrustContract(
      const types::CreateTrustContractRequest& req);
};

}  // namespace qel::app::logic::v1::contracts
