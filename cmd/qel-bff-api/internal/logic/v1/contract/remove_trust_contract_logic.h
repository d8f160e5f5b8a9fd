// DELETE /v1/contract/trust: removes a trust contract at once.
// The logic makes exactly one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"

namespace qel::app::logic::v1::contract {

class RemoveTrustContractLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::RemoveTrustContractResponse>> RemoveTrustContract(
      const types::RemoveTrustContractRequest& req);
};

}  // namespace qel::app::logic::v1::contract
