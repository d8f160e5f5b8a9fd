/*
 * Fetches one contract by id and lets the shared converter build the API answer.
 */
#include "cmd/qel-bff-api/internal/logic/v1/contracts/get_contract_logic.h"

#include "cmd/qel-bff-api/internal/converter/converter.h"

namespace qel::app::logic::v1::contracts {

boost::asio::awaitable<Reply<types::GetContractResponse>> GetContractLogic::GetContract(
    const types::GetContractRequest& req) {
  logger_.Debugf("[GetContract] do GetContract...,req:{}", req);
  // The converter runs only after a successful call, so it never sees a failed call's message; its
  // result type also fixes the Reply type that CallBackend returns.
  return CallBackend<&cascading::CascadingModuleClient::GetContract>(
      "[GetContract] do CascadingClient.GetContract",
      [&](pb::GetContractRequest& r) { r.set_contract_id(req.contract_id); },
      [](const pb::GetContractResponse& r) { return converter::ProtoGetContractResponse2Api(&r); });
}

}  // namespace qel::app::logic::v1::contracts
