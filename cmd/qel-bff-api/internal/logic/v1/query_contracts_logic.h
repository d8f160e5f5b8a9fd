// GET /v1/contracts: one page of contracts of any type and state, filtered
// and paged by the backend. The request record comes from the route's own
// query-string binding; the logic makes exactly one backend call.
//
// One object per request, used only on that request's coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"

namespace qel::app::logic::v1 {

class QueryContractsLogic : public LogicBase {
 public:
  using LogicBase::LogicBase;

  boost::asio::awaitable<Reply<types::QueryContractsResponse>> QueryContracts(
      const types::QueryContractsRequest& req);
};

}  // namespace qel::app::logic::v1
