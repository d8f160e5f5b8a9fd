// The route table of the API: 34 routes in 10 groups that share a path
// prefix, registered in the table's order. Proxy and probe routes are
// registered elsewhere.
//
// Called once on the start-up path, before the server accepts requests.
#pragma once

#include "cmd/qel-bff-api/internal/svc/service_context.h"
#include "framework/errors/error.h"
#include "framework/rest/server.h"

namespace qel::app::handler {

// Puts every route of the table on `server`, each handler bound to
// `svc_ctx`, which must outlive the server, and registers the program's API
// codes that the answers carry. Fails only on a table the server
// refuses (a duplicated route), which is a programming error.
errors::Error RegisterHandlers(rest::Server& server, const svc::ServiceContext& svc_ctx);

}  // namespace qel::app::handler
