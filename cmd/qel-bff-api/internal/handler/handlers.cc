/*
 * Each served request takes one path: bind the request into a local record, build a logic object
 * for that call alone, await it, then write the reply. A binding failure ends the path early with
 * its own answer, so the logic never runs on a half-filled record. The handler factories keep only
 * the address of the service context, which must therefore outlive the handlers they return.
 */
#include "cmd/qel-bff-api/internal/handler/handlers.h"

#include <optional>
#include <string>
#include <utility>

#include "cmd/qel-bff-api/internal/console/console.h"
#include "cmd/qel-bff-api/internal/handler/v1/query_params.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_current_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/query_contracts_logic.h"
#include "framework/log/core.h"
#include "framework/logx/logx.h"
#include "framework/record/format.h"

namespace qel::app::handler {
namespace {

// One line to standard output, written whole by the log writer thread, so
// lines of requests served at once do not interleave and a slow pipe never
// holds the loop.
void PrintLine(std::string line) { log::PrintLine(std::move(line)); }

boost::asio::awaitable<void> ServeGetCurrentNode(const svc::ServiceContext* svc_ctx,
                                                 rest::RequestContext& rc) {
  types::GetCurrentNodeRequest req;
  if (errors::Error err = BindRequest(rc, req)) {
    application::WriteResponse<types::GetCurrentNodeResponse>(rc, nullptr, err);
    co_return;
  }
  logic::v1::nodes::GetCurrentNodeLogic logic(rc.ctx(), *svc_ctx);
  logic::Reply<logic::v1::nodes::GetCurrentNodeAnswer> reply = co_await logic.GetCurrentNode(req);
  if (logx::Enabled(logx::Level::kDebug)) {
    // The answer is written from the message; its record is made for this
    // line only.
    std::optional<types::GetCurrentNodeResponse> rec;
    // Without a value `rec` stays empty and the line is still written, so failed calls are logged
    // too.
    if (reply.value) rec = record::Make<converter::kGetCurrentNodeView>(*reply.value->source);
    std::string line = "resp:";
    record::AppendText(line, rec, /*names=*/false);
    line += " err:";
    line += reply.error ? reply.error.Text() : "<nil>";
    logx::Write(logx::Level::kDebug, nullptr, line);
    // The rule of 56 underscores closes the entry only when the call succeeded.
    if (!reply.error) logx::Write(logx::Level::kDebug, nullptr, std::string(56, '_'));
  }
  // Value and error travel separately: a missing value becomes null, and a reply holding both
  // passes both on.
  application::WriteResponse(rc, reply.value ? &*reply.value : nullptr, reply.error);
}

boost::asio::awaitable<void> ServeQueryContracts(const svc::ServiceContext* svc_ctx,
                                                 rest::RequestContext& rc) {
  types::QueryContractsRequest req;
  if (errors::Error err = BindRequest(rc, req)) {
    PrintLine("err: " + err.Text());
    rc.Write(rest::http::status::bad_request, "text/plain; charset=utf-8", err.Text());
    co_return;
  }
  // Logged before the second binding step, so the line shows only what BindRequest filled in.
  std::string line = "raw req:";
  record::AppendText(line, req, /*names=*/true);
  PrintLine(line);
  // Works on the same record from the raw request target; a failure here does get the envelope,
  // unlike one from BindRequest.
  if (errors::Error err = v1::ParseQueryParams(rc.request().target(), req)) {
    application::WriteResponse<types::QueryContractsResponse>(rc, nullptr, err);
    co_return;
  }
  logic::v1::QueryContractsLogic logic(rc.ctx(), *svc_ctx);
  logic::Reply<types::QueryContractsResponse> reply = co_await logic.QueryContracts(req);
  application::WriteResponse(rc, reply.value ? &*reply.value : nullptr, reply.error);
}

}  // namespace

rest::Handler GetCurrentNodeHandler(const svc::ServiceContext& svc_ctx) {
  // The lambda is no coroutine itself: it passes the pointer as an argument, which the coroutine
  // frame copies, so nothing suspended depends on the lambda's captures.
  return [svc = &svc_ctx](rest::RequestContext& rc) { return ServeGetCurrentNode(svc, rc); };
}

void DescribeGetCurrentNode(apidoc::Operation& op) {
  // The handler writes a GetCurrentNodeAnswer but the document describes this record, so the two
  // must keep the same JSON shape.
  apidoc::DescribeEnvelope<types::GetCurrentNodeRequest, types::GetCurrentNodeResponse>(
      op, "GetCurrentNode");
}

// The context goes unused; the parameter is there to fit the handler signature that Endpoint
// takes.
rest::Handler ConsoleHandler(const svc::ServiceContext&) { return console::Handler(); }

rest::Handler QueryContractsHandler(const svc::ServiceContext& svc_ctx) {
  return [svc = &svc_ctx](rest::RequestContext& rc) { return ServeQueryContracts(svc, rc); };
}

}  // namespace qel::app::handler
