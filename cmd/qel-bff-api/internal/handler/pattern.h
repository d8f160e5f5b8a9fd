// The handler pattern every route follows: bind the request into the route's
// record, run the route's logic operation with the request's own context, and
// write the result or the error with the envelope writer. Handlers are made
// from templates, so no route writes this sequence by hand; the same template
// describes the route in the API document.
//
// A handler holds only a pointer to the shared, read-only ServiceContext and
// may run on any number of requests at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cmd/qel-bff-api/internal/application/application.h"
#include "cmd/qel-bff-api/internal/handler/apidoc.h"
#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/svc/service_context.h"
#include "framework/errors/error.h"
#include "framework/record/bind.h"
#include "framework/record/view.h"
#include "framework/rest/server.h"

namespace qel::app::handler {

// What the binder reads of `rc`; `params` holds the path parameters' views.
record::BindInput BindInputOf(const rest::RequestContext& rc,
                              std::vector<record::PathParam>& params);

// Fills `req` from the request: path, form, then JSON body.
template <record::Record Req>
errors::Error BindRequest(const rest::RequestContext& rc, Req& req) {
  std::vector<record::PathParam> params;
  return record::Bind(BindInputOf(rc, params), req);
}

// The logic class and the request and answer records of a logic operation.
template <class Op>
struct OperationOf;
template <class L, class Req, class Resp>
struct OperationOf<boost::asio::awaitable<logic::Reply<Resp>> (L::*)(const Req&)> {
  using Logic = L;
  using Request = Req;
  using Response = Resp;
};

// How a binding failure is answered: inside the envelope with "data": null,
// or (one route) with the envelope alone.
enum class BindFailure { kWithNullData, kWithoutData };

template <auto Op, BindFailure OnBindFailure>
boost::asio::awaitable<void> ServeUniform(const svc::ServiceContext* svc_ctx,
                                          rest::RequestContext& rc) {
  using Traits = OperationOf<decltype(Op)>;
  typename Traits::Request req;
  if (errors::Error err = BindRequest(rc, req)) {
    if constexpr (OnBindFailure == BindFailure::kWithoutData) {
      application::WriteError(rc, err);
    } else {
      application::WriteResponse<typename Traits::Response>(rc, nullptr, err);
    }
    co_return;
  }
  typename Traits::Logic logic(rc.ctx(), *svc_ctx);
  logic::Reply<typename Traits::Response> reply = co_await (logic.*Op)(req);
  application::WriteResponse(rc, reply.value ? &*reply.value : nullptr, reply.error);
}

// The uniform handler of the logic operation `Op` (`&Logic::Operation`): its
// logic object is made for each request from the request's context and
// `svc_ctx`.
template <auto Op, BindFailure OnBindFailure>
rest::Handler MakeUniform(const svc::ServiceContext& svc_ctx) {
  // The coroutine gets the pointer as a parameter, so it never reads the
  // closure once it has suspended.
  return [svc = &svc_ctx](rest::RequestContext& rc) {
    return ServeUniform<Op, OnBindFailure>(svc, rc);
  };
}

// The name of the operation `Op` ("GetNodeTree" for
// &v1::nodes::GetNodeTreeLogic::GetNodeTree).
template <auto Op>
std::string_view OperationName() {
  std::string_view f = __PRETTY_FUNCTION__;  // "... [with auto Op = &ns::Logic::Name; ...]"
  std::size_t end = f.find_first_of(";]", f.find("Op = "));
  std::string_view full = f.substr(0, end);
  return full.substr(full.rfind("::") + 2);
}

// The API document's description of the uniform handler of `Op`.
template <auto Op, BindFailure OnBindFailure>
void DescribeUniform(apidoc::Operation& op) {
  using Traits = OperationOf<decltype(Op)>;
  apidoc::DescribeEnvelope<typename Traits::Request, record::RecordOf<typename Traits::Response>>(
      op, OperationName<Op>(), OnBindFailure == BindFailure::kWithNullData);
}

// What a row of the route table names: how to make the route's handler for
// the service context, and how the API document describes it (null for the
// rows that serve the document and the console, which are not part of the
// API).
struct Endpoint {
  rest::Handler (*make)(const svc::ServiceContext&);
  void (*describe)(apidoc::Operation&);
};

// The uniform endpoint of the logic operation `Op`.
template <auto Op, BindFailure OnBindFailure = BindFailure::kWithNullData>
inline constexpr Endpoint Uniform{&MakeUniform<Op, OnBindFailure>,
                                  &DescribeUniform<Op, OnBindFailure>};

}  // namespace qel::app::handler
