// The two envelope routes whose handlers differ from the uniform pattern and
// are written out: GET /v1/nodes/current and GET /v1/contracts. Every other
// envelope route uses the uniform handler of pattern.h.
//
// Handlers only read the shared ServiceContext; any number may run at once.
#pragma once

#include "cmd/qel-bff-api/internal/svc/service_context.h"
#include "framework/rest/server.h"

namespace qel::app::handler {

// The uniform handler of GetCurrentNodeLogic::GetCurrentNode that also logs
// the answer and the error at debug level before writing them.
rest::Handler GetCurrentNodeHandler(const svc::ServiceContext& svc_ctx);

// The contract query: a framework binding failure is answered 400 with the
// error text as plain text, not with the envelope; then the route's own
// query-string binding fills the record. Prints two lines to standard output.
rest::Handler QueryContractsHandler(const svc::ServiceContext& svc_ctx);

}  // namespace qel::app::handler
