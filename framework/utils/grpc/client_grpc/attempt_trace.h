// The trace of one attempt of a backend call: the caller's W3C trace context
// sent to the backend as the call metadata `traceparent` (and `tracestate`),
// and, when the trace is sampled, the attempt's client span with the full
// method, the status, the attempt's number and an event for the message
// sent and the one received.
//
// One AttemptTrace belongs to one attempt, on the coroutine that makes it.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <string_view>

#include "framework/context/context.h"
#include "framework/trace/span.h"

namespace qel::client_grpc {

class AttemptTrace {
 public:
  // Before the attempt is sent on `call`: nothing when `ctx` carries no trace.
  // `request_bytes` is asked only for a recorded span.
  template <class RequestBytes>
  void Begin(const Context& ctx, std::string_view target, std::string_view method, int64_t attempt,
             grpc::ClientContext& call, RequestBytes&& request_bytes) {
    // Trace ids are 32 and 16 hex digits; a context carries none or both.
    if (ctx.trace_id().size() != 32) return;
    if (Propagate(ctx, target, method, attempt, call)) {
      span_.sent_bytes = static_cast<int64_t>(request_bytes());
      span_.sent_ns = span_.start_ns;
    }
  }
  // Once the attempt is back with `status`; `response_bytes` is asked only
  // for a recorded span of a call that succeeded.
  template <class ResponseBytes>
  void End(const grpc::Status& status, ResponseBytes&& response_bytes) {
    if (!recording_) return;
    span_.end_ns = trace::NowUnixNanos();
    if (status.ok()) {
      span_.received_ns = span_.end_ns;
      span_.received_bytes = static_cast<int64_t>(response_bytes());
    }
    Finish(status);
  }

 private:
  // Adds the metadata; begins the span and returns true when it is recorded.
  bool Propagate(const Context& ctx, std::string_view target, std::string_view method,
                 int64_t attempt, grpc::ClientContext& call);
  void Finish(const grpc::Status& status);

  trace::Span span_;
  bool recording_ = false;
};

}  // namespace qel::client_grpc
