// GET /v2/contract/trust/audit/confirmed: on the root only, the trust contracts
// of the whole tree in a confirmed state, with both parties' realms.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/v2/contract/view.h"

namespace qel::app::logic::v2::contract::trust {

class ListConfirmedTrustContractAsAuditNodeLogic : public ContractViewLogic {
 public:
  using ContractViewLogic::ContractViewLogic;

  boost::asio::awaitable<Reply<types::ListConfirmedTrustContractAsAuditNodeResponse>>
  ListConfirmedTrustContractAsAuditNode(
      const types::ListConfirmedTrustContractAsAuditNodeRequest& req);
};

}  // namespace qel::app::logic::v2::contract::trust
