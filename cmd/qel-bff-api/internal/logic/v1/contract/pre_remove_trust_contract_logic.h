// DELETE /v1/contract/trust/pre: the first step of removing a trust contract;
// the other side confirms or rejects it.
// The logic makes exactly one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"

namespace qel::app::logic::v1::contract {

class PreRemoveTrustContractLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::PreRemoveTrustContractResponse>> PreRemoveTrustContract(
      const types::PreRemoveTrustContractRequest& req);
};

}  // namespace qel::app::logic::v1::contract
