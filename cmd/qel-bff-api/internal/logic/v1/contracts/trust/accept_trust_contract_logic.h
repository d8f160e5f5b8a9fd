// POST /v1/contracts/trust/accept: the asked node accepts a trust contract.
// The logic makes exactly one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"

namespace qel::app::logic::v1::contracts::trust {

class AcceptTrustContractLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::AcceptTrustContractResponse>> AcceptTrustContract(
      const types::AcceptTrustContractRequest& req);
};

}  // namespace qel::app::logic::v1::contracts::trust
