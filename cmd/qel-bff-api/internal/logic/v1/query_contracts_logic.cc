/*
 * Converts the caller's query into a protobuf request, sends it, and maps the contracts in the
 * response to API records. The backend request is built ahead of the call, since the debug line
 * shows it.
 */
#include "cmd/qel-bff-api/internal/logic/v1/query_contracts_logic.h"

#include <string>

#include "cmd/qel-bff-api/internal/converter/converter.h"
#include "framework/utils/slices/slices.h"

namespace qel::app::logic::v1 {

boost::asio::awaitable<Reply<types::QueryContractsResponse>> QueryContractsLogic::QueryContracts(
    const types::QueryContractsRequest& req) {
  logger_.Debugf("[QueryContracts] do QueryContracts ... req:{}", req);
  pb::QueryContractsRequest backend_req = *converter::ApiQueryContractsRequest2Ptoto(&req);
  // This call line carries the backend request, unlike the failure and
  // success lines.
  std::string call_line;
  // Formatting is skipped when debug lines are off, and call_line then stays empty. It has to come
  // before the call, whose filler moves backend_req away.
  if (logx::Enabled(logx::Level::kDebug)) {
    call_line =
        fmt::format("[QueryContracts] do CascadingClient.QueryContracts, request:{}", backend_req);
  }
  // Awaited here and not just returned: the filler refers to the local backend_req, which must
  // live until the call is done.
  co_return co_await CallBackend<&cascading::CascadingModuleClient::QueryContracts>(
      call_line, "[QueryContracts] do CascadingClient.QueryContracts",
      [&](pb::QueryContractsRequest& r) { r = std::move(backend_req); },
      [](const pb::QueryContractsResponse& r) {
        return types::QueryContractsResponse{
            .count = r.count(),
            .total = r.total(),
            // No contract gives null, not [].
            .contracts = slices::Into(
                r.contracts(),
                [](const pb::NodeContract& c) { return converter::ProtoContract2Api(c); }),
        };
      });
}

}  // namespace qel::app::logic::v1
