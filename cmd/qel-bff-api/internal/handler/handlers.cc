#include "cmd/qel-bff-api/internal/handler/handlers.h"

#include <cstdio>
#include <string>

#include "framework/logx/logx.h"
#include "framework/record/format.h"

namespace qel::app::handler {
namespace {

boost::asio::awaitable<void> ServeGetCurrentNode(const svc::ServiceContext* svc_ctx,
                                                 rest::RequestContext& rc) {
  types::GetCurrentNodeRequest req;
  if (errors::Error err = BindRequest(rc, req)) {
    application::WriteResponse<types::GetCurrentNodeResponse>(rc, nullptr, err);
    co_return;
  }
  auto logic = nodes::NewGetCurrentNodeLogic(rc.ctx(), *svc_ctx);
  logic::Reply<types::GetCurrentNodeResponse> reply = co_await logic.GetCurrentNode(req);
  if (logx::Enabled(logx::Level::kDebug)) {
    std::string line = "resp:";
    record::AppendText(line, reply.value, /*names=*/false);
    line += " err:";
    line += reply.error ? reply.error.Text() : "<nil>";
    logx::Write(logx::Level::kDebug, nullptr, line);
    if (!reply.error) logx::Write(logx::Level::kDebug, nullptr, std::string(56, '_'));
  }
  application::WriteResponse(rc, reply.value ? &*reply.value : nullptr, reply.error);
}

boost::asio::awaitable<void> ServeQueryContracts(rest::RequestContext& rc) {
  types::QueryContractsRequest req;
  if (errors::Error err = BindRequest(rc, req)) {
    std::fputs(("err: " + err.Text() + "\n").c_str(), stdout);
    std::fflush(stdout);
    rc.Write(rest::http::status::bad_request, "text/plain; charset=utf-8", err.Text());
    co_return;
  }
  application::WriteResponse<std::nullptr_t>(rc, nullptr,
                                             errors::kFrameworkUnimplementedMethodError);
}

}  // namespace

rest::Handler GetCurrentNodeHandler(const svc::ServiceContext& svc_ctx) {
  return [svc = &svc_ctx](rest::RequestContext& rc) { return ServeGetCurrentNode(svc, rc); };
}

rest::Handler QueryContractsHandler(const svc::ServiceContext&) {
  return [](rest::RequestContext& rc) { return ServeQueryContracts(rc); };
}

}  // namespace qel::app::handler
