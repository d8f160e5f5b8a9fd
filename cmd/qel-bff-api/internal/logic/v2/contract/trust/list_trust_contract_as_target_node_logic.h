// GET /v2/contract/trust/target: the trust contracts that name the current node
// as their target, in every state, each with its source's realm.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/v2/contract/view.h"

namespace qel::app::logic::v2::contract::trust {

class ListTrustContractAsTargetNodeLogic : public ContractViewLogic {
 public:
  using ContractViewLogic::ContractViewLogic;

  boost::asio::awaitable<Reply<types::ListTrustContractAsTargetNodeResponse>>
  ListTrustContractAsTargetNode(const types::ListTrustContractAsTargetNodeRequest& req);
};

}  // namespace qel::app::logic::v2::contract::trust
