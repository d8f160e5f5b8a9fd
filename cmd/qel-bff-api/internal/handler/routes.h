// The route table of the API, all of it: the 34 envelope routes, the two
// invoke proxy routes and the upload probe, each row naming the operation it
// runs (routes.cc says where each row's handler, logic, records and texts
// live), and beside them the rows that serve the API document and the browser
// console when their settings are on. The API document is generated from the
// same table.
//
// Called once on the start-up path, before the server accepts requests.
#pragma once

#include <cstddef>
#include <string>

#include "cmd/qel-bff-api/internal/svc/service_context.h"
#include "framework/errors/error.h"
#include "framework/rest/server.h"

namespace qel::app::handler {

// Puts every route of the table on `server` (the proxy and probe routes once
// for each of GET, PUT, POST, DELETE, PATCH, OPTIONS and HEAD), each handler
// bound to `svc_ctx`, which must outlive the server, and registers the
// program's API codes that the answers carry. Fails only on a table the server
// refuses (a duplicated route), which is a programming error.
// The document rows go on only with `OpenApi`, the console rows only with
// `Console`.
errors::Error RegisterHandlers(rest::Server& server, const svc::ServiceContext& svc_ctx);

// The OpenAPI 3.1 document of the API routes of the table, as indented JSON
// (docs/openapi.json is a copy). Needs the catalogue loaded for the codes'
// English texts.
std::string OpenApiDocument();

// How many operations the document has: one per API row, seven for a row
// that takes every method.
std::size_t DocumentedOperationCount();

}  // namespace qel::app::handler
