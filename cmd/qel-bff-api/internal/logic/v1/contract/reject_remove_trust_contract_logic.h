// DELETE /v1/contract/trust/reject: refuses a pending removal; the contract
// stays as it was.
// The logic makes exactly one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"

namespace qel::app::logic::v1::contract {

class RejectRemoveTrustContractLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::RejectRemoveTrustContractResponse>> RejectRemoveTrustContract(
      const types::RejectRemoveTrustContractRequest& req);
};

}  // namespace qel::app::logic::v1::contract
