#include "framework/utils/grpc/client_grpc/attempt_trace.h"

#include <string>

#include "framework/trace/tracer.h"

namespace qel::client_grpc {
namespace {

// gRPC aborts the process on a metadata value outside printable ASCII, and a
// tracestate comes from a request header.
bool PrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

bool AttemptTrace::Propagate(const Context& ctx, std::string_view target, std::string_view method,
                             int64_t attempt, grpc::ClientContext& call) {
  // Each attempt is a span of its own, child of the request's span; the
  // backend's spans are children of it.
  const trace::SpanId span_id = trace::NewSpanId();
  char span_hex[16];
  trace::ToHex(span_id.data(), span_id.size(), span_hex);
  char traceparent[55];
  trace::FormatTraceparent(ctx.trace_id(), std::string_view(span_hex, 16), ctx.sampled() ? 1 : 0,
                           traceparent);
  call.AddMetadata("traceparent", std::string(traceparent, sizeof traceparent));
  if (std::string_view state = ctx.tracestate(); !state.empty() && PrintableAscii(state)) {
    call.AddMetadata("tracestate", std::string(state));
  }
  recording_ = ctx.sampled() && trace::Recording();
  if (!recording_) return false;
  span_.kind = trace::SpanKind::kClient;
  span_.start_ns = trace::NowUnixNanos();
  trace::FromHex(ctx.trace_id(), span_.trace_id.data(), span_.trace_id.size());
  span_.span_id = span_id;
  // A context without a span id (the ping's) makes root spans.
  if (!ctx.span_id().empty()) {
    trace::FromHex(ctx.span_id(), span_.parent_id.data(), span_.parent_id.size());
  }
  span_.rpc_method.assign(method);
  span_.rpc_target.assign(target);
  span_.attempt = static_cast<int>(attempt);
  return true;
}

void AttemptTrace::Finish(const grpc::Status& status) {
  span_.grpc_code = static_cast<int>(status.error_code());
  if (!status.ok()) {
    span_.status = trace::StatusCode::kError;
    span_.status_message.assign(status.error_message());
  }
  trace::Record(span_);
  recording_ = false;
}

}  // namespace qel::client_grpc
