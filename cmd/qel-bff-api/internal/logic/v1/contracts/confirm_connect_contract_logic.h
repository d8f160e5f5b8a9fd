// PUT /v1/contracts/:contract_id/confirm: the applicant confirms an accepted
// application with the key the accept answered, sent as base64 text. A text
// that does not decode is logged and its decodable prefix sent on: the
// backend judges the key. The logic makes exactly one backend call.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"

namespace qel::app::logic::v1::contracts {

class ConfirmConnectContractLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::ConfirmConnectContractResponse>> ConfirmConnectContract(
      const types::ConfirmConnectContractRequest& req);
};

}  // namespace qel::app::logic::v1::contracts
