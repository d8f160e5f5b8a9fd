// The handler pattern every route follows: bind the request into the route's
// record, run the route's logic operation with the request's own context, and
// write the result or the error with the envelope writer. Handlers are made
// from templates, so no route writes this sequence by hand.
//
// A handler holds only a pointer to the shared, read-only ServiceContext and
// may run on any number of requests at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "cmd/qel-bff-api/internal/application/application.h"
#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/svc/service_context.h"
#include "framework/errors/error_code.h"
#include "framework/record/bind.h"
#include "framework/rest/server.h"

namespace qel::app::handler {

// Makes a route's handler bound to the service context.
using HandlerMaker = rest::Handler (*)(const svc::ServiceContext&);

// What the binder reads of `rc`; `params` holds the path parameters' views.
record::BindInput BindInputOf(const rest::RequestContext& rc,
                              std::vector<record::PathParam>& params);

// Fills `req` from the request: path, form, then JSON body.
template <record::Record Req>
errors::Error BindRequest(const rest::RequestContext& rc, Req& req) {
  std::vector<record::PathParam> params;
  return record::Bind(BindInputOf(rc, params), req);
}

// The request and answer records of a logic operation.
template <class Op>
struct OperationOf;
template <class Logic, class Req, class Resp>
struct OperationOf<boost::asio::awaitable<logic::Reply<Resp>> (Logic::*)(const Req&)> {
  using Request = Req;
  using Response = Resp;
};

// How a binding failure is answered: inside the envelope with "data": null,
// or (one route) with the envelope alone.
enum class BindFailure { kWithNullData, kWithoutData };

template <auto NewLogic, auto Op, BindFailure OnBindFailure>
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
  auto logic = NewLogic(rc.ctx(), *svc_ctx);
  logic::Reply<typename Traits::Response> reply = co_await (logic.*Op)(req);
  application::WriteResponse(rc, reply.value ? &*reply.value : nullptr, reply.error);
}

// The uniform handler of a route whose logic is made by `NewLogic` and whose
// operation is `Op`.
template <auto NewLogic, auto Op, BindFailure OnBindFailure = BindFailure::kWithNullData>
rest::Handler Uniform(const svc::ServiceContext& svc_ctx) {
  // The coroutine gets the pointer as a parameter, so it never reads the
  // closure once it has suspended.
  return [svc = &svc_ctx](rest::RequestContext& rc) {
    return ServeUniform<NewLogic, Op, OnBindFailure>(svc, rc);
  };
}

template <class Req, BindFailure OnBindFailure>
boost::asio::awaitable<void> ServeUnimplemented(rest::RequestContext& rc) {
  Req req;
  errors::Error err = BindRequest(rc, req);
  if (err && OnBindFailure == BindFailure::kWithoutData) {
    application::WriteError(rc, err);
    co_return;
  }
  if (!err) err = errors::kFrameworkUnimplementedMethodError;
  application::WriteResponse<std::nullptr_t>(rc, nullptr, err);
  co_return;
}

// A route whose logic is not built yet: it binds its request like the real
// handler will, and answers UnimplementedMethodError (10004) when binding
// succeeds.
template <class Req, BindFailure OnBindFailure = BindFailure::kWithNullData>
rest::Handler Unimplemented(const svc::ServiceContext&) {
  return [](rest::RequestContext& rc) { return ServeUnimplemented<Req, OnBindFailure>(rc); };
}

}  // namespace qel::app::handler
