// GET /v2/contract/connect/unconfirmed: the connect applications waiting on
// the current node as their parent, each with its applicant's realm and name.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/v2/contract/view.h"

namespace qel::app::logic::v2::contract::connect {

class ListUnConfirmedConnectContractLogic : public ContractViewLogic {
 public:
  using ContractViewLogic::ContractViewLogic;

  boost::asio::awaitable<Reply<types::ListUnConfirmedConnectContractResponse>>
  ListUnConfirmedConnectContract(const types::ListUnConfirmedConnectContractRequest& req);
};

}  // namespace qel::app::logic::v2::contract::connect
