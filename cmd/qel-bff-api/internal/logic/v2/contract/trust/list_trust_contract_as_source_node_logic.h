// GET /v2/contract/trust/source: the trust contracts the current node applied
// for, in every state, each with its target's realm.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/v2/contract/view.h"

namespace qel::app::logic::v2::contract::trust {

class ListTrustContractAsSourceNodeLogic : public ContractViewLogic {
 public:
  using ContractViewLogic::ContractViewLogic;

  boost::asio::awaitable<Reply<types::ListTrustContractAsSourceNodeResponse>>
  ListTrustContractAsSourceNode(const types::ListTrustContractAsSourceNodeRequest& req);
};

}  // namespace qel::app::logic::v2::contract::trust
