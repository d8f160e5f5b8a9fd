// PUT /v1/contracts/:contract_id/reject: the parent turns an application down,
// with the reason the caller typed.
// The logic makes exactly one backend call through the backend call pattern.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"

namespace qel::app::logic::v1::contracts {

class RejectConnectContractLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::RejectConnectContractResponse>> RejectConnectContract(
      const types::RejectConnectContractRequest& req);
};

}  // namespace qel::app::logic::v1::contracts
