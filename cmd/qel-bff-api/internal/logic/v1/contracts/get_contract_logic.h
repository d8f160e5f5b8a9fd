// GET /v1/contracts/:contract_id: one contract of any type.
// The logic makes exactly one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"

namespace qel::app::logic::v1::contracts {

class GetContractLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::GetContractResponse>> GetContract(
      const types::GetContractRequest& req);
};

}  // namespace qel::app::logic::v1::contracts
