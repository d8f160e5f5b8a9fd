// GET /v2/contract/trust/audit/unconfirmed: on the root only, the trust
// contracts of the whole tree not yet confirmed, with both parties' realms.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/v2/contract/view.h"

namespace qel::app::logic::v2::contract::trust {

class ListUnConfirmedTrustContractAsAuditNodeLogic : public ContractViewLogic {
 public:
  using ContractViewLogic::ContractViewLogic;

  boost::asio::awaitable<Reply<types::ListUnConfirmedTrustContractAsAuditNodeResponse>>
  ListUnConfirmedTrustContractAsAuditNode(
      const types::ListUnConfirmedTrustContractAsAuditNodeRequest& req);
};

}  // namespace qel::app::logic::v2::contract::trust
