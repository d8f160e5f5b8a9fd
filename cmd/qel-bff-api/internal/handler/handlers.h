// The route table's endpoints whose handlers differ from the uniform pattern:
// the two written-out envelope routes (GET /v1/nodes/current and
// GET /v1/contracts), the proxy pair and the probe, and the console. Every
// other envelope route uses the uniform endpoint of pattern.h.
//
// Handlers only read the shared ServiceContext; any number may run at once.
#pragma once

#include "cmd/qel-bff-api/internal/handler/apidoc.h"
#include "cmd/qel-bff-api/internal/handler/pattern.h"
#include "cmd/qel-bff-api/internal/serverutil/serverutil.h"
#include "cmd/qel-bff-api/internal/svc/service_context.h"
#include "framework/rest/server.h"

namespace qel::app::handler {

// The uniform handler of GetCurrentNodeLogic::GetCurrentNode that also logs
// the answer and the error at debug level before writing them.
rest::Handler GetCurrentNodeHandler(const svc::ServiceContext& svc_ctx);
void DescribeGetCurrentNode(apidoc::Operation& op);
inline constexpr Endpoint kGetCurrentNode{&GetCurrentNodeHandler, &DescribeGetCurrentNode};

// The contract query: a framework binding failure is answered 400 with the
// error text as plain text, not with the envelope; then the route's own
// query-string binding fills the record. Prints two lines to standard output.
rest::Handler QueryContractsHandler(const svc::ServiceContext& svc_ctx);
inline constexpr Endpoint kQueryContracts{&QueryContractsHandler,
                                          &apidoc::DescribeQueryContracts};

// The invoke proxy pair and the upload probe (internal/serverutil).
inline constexpr Endpoint kInvokeNodeService{&serverutil::InvokeNodeServiceHandler,
                                             &apidoc::DescribeInvokeNodeService};
inline constexpr Endpoint kBatchInvokeNodeService{&serverutil::BatchInvokeNodeServiceHandler,
                                                  &apidoc::DescribeBatchInvokeNodeService};
inline constexpr Endpoint kFormData{&serverutil::FormDataHandler, &apidoc::DescribeFormData};

// The browser console's files (internal/console), outside the API document.
rest::Handler ConsoleHandler(const svc::ServiceContext& svc_ctx);
inline constexpr Endpoint kConsole{&ConsoleHandler, nullptr};

}  // namespace qel::app::handler
