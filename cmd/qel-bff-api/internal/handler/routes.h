// The route table of the API, all of it: the 34 envelope routes, the two
// invoke proxy routes and the upload probe, each row naming the operation it
// runs (routes.cc says where each row's handler, logic, records and texts
// live).
//
// Called once on the start-up path, before the server accepts requests.
#pragma once

#include "cmd/qel-bff-api/internal/svc/service_context.h"
#include "framework/errors/error.h"
#include "framework/rest/server.h"

namespace qel::app::handler {

// Puts every route of the table on `server` (the proxy and probe routes once
// for each of GET, PUT, POST, DELETE, PATCH, OPTIONS and HEAD), each handler
// bound to `svc_ctx`, which must outlive the server, and registers the
// program's API codes that the answers carry. Fails only on a table the server
// refuses (a duplicated route), which is a programming error.
errors::Error RegisterHandlers(rest::Server& server, const svc::ServiceContext& svc_ctx);

}  // namespace qel::app::handler
