// The handler pattern every route follows: bind the request into the route's
// record, run the route's logic operation with the request's own context, and
// write the result or the error with the envelope writer. Handlers are made
// from templates, so no route writes this sequence by hand.
//
// A handler holds only a pointer to the shared, read-only ServiceContext and
// may run on any number of requests at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "cmd/qel-bff-api/internal/application/application.h"
#include "cmd/qel-bff-api/internal/logic/logic.h"
#include "cmd/qel-bff-api/internal/svc/service_context.h"
#include "framework/errors/error.h"
#include "framework/record/bind.h"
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
template <auto Op, BindFailure OnBindFailure = BindFailure::kWithNullData>
rest::Handler Uniform(const svc::ServiceContext& svc_ctx) {
  // The coroutine gets the pointer as a parameter, so it never reads the
  // closure once it has suspended.
  return [svc = &svc_ctx](rest::RequestContext& rc) {
    return ServeUniform<Op, OnBindFailure>(svc, rc);
  };
}

}  // namespace qel::app::handler
