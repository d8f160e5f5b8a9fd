// POST /v1/contracts/trust/reject: the asked node turns a trust contract down.
// The logic makes exactly one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"

namespace qel::app::logic::v1::contracts::trust {

class RejectTrustContractLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::RejectTrustContractResponse>> RejectTrustContract(
      const types::RejectTrustContractRequest& req);
};

}  // namespace qel::app::logic::v1::contracts::trust
