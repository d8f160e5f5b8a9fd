/*
 * Enter settles the request's trace ids, continuing the caller's traceparent or drawing new ones,
 * and stores them as hex text in the call's context. When the trace is sampled and
 * trace::Recording() holds, it also begins the server span kept in call.span. Written later adds
 * route, status and envelope code from the finished response and ends that span, or returns at
 * once when Enter began none. TelemetryOptions maps the configuration to tracer options.
 */
#include "framework/rest/middleware/trace.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace qel::rest {
namespace {

// W3C lets a tracestate be cut past 512 characters.
constexpr size_t kMaxTracestate = 512;

// The method as a text that lives for the process.
std::string_view MethodName(http::verb verb) {
  if (verb == http::verb::unknown) return "_OTHER";
  const auto name = http::to_string(verb);
  return std::string_view(name.data(), name.size());
}

void SetPeer(trace::Span& span, std::string_view remote_text) {
  // "address:port", the address possibly IPv6.
  const size_t colon = remote_text.rfind(':');
  // Without a colon the whole text is the address and peer_port keeps its value.
  if (colon == std::string_view::npos) {
    span.peer_address.assign(remote_text);
    return;
  }
  // Splitting at the last colon keeps IPv6 whole: "::1:8080" gives "::1" and 8080.
  span.peer_address.assign(remote_text.substr(0, colon));
  std::string_view port = remote_text.substr(colon + 1);
  // On an empty or non-numeric port from_chars writes nothing, so peer_port stays as it was.
  std::from_chars(port.data(), port.data() + port.size(), span.peer_port);
}

}  // namespace

bool TraceMiddleware::Enter(Call& call) {
  if (std::find(ignore_.begin(), ignore_.end(), call.path) != ignore_.end()) return true;
  const HttpRequest& req = *call.request;
  std::optional<trace::Traceparent> parent;
  if (std::string_view header = req["traceparent"]; !header.empty()) {
    parent = trace::ParseTraceparent(header);
  }
  trace::TraceId trace_id;
  bool sampled = false;
  std::string_view tracestate;
  if (parent) {
    // Parent-based: the caller's decision stands.
    trace_id = parent->trace_id;
    sampled = (parent->flags & 1) != 0;
    tracestate = req["tracestate"];
    // Dropped whole, since a blind cut could split an entry: 512 characters pass, 513 give none.
    if (tracestate.size() > kMaxTracestate) tracestate = {};
  } else {
    trace_id = trace::NewTraceId();
    sampled = trace::SampleNew(trace_id);
  }
  const trace::SpanId span_id = trace::NewSpanId();
  // 32 hex digits of the trace id, then 16 of the span id; the views below carry their lengths.
  char ids[48];
  trace::ToHex(trace_id.data(), trace_id.size(), ids);
  trace::ToHex(span_id.data(), span_id.size(), ids + 32);
  call.ctx = call.ctx.WithTrace(std::string_view(ids, 32), std::string_view(ids + 32, 16),
                                sampled ? 1 : 0, tracestate);
  if (sampled && trace::Recording()) {
    trace::Span& span = call.span.Begin();
    span.kind = trace::SpanKind::kServer;
    span.start_ns = trace::NowUnixNanos();
    span.trace_id = trace_id;
    span.span_id = span_id;
    if (parent) {
      span.parent_id = parent->span_id;
      span.parent_remote = true;
    }
    span.http_method = MethodName(req.method());
    SetPeer(span, call.remote_text);
  }
  return true;
}

void TraceMiddleware::Written(Call& call) {
  trace::Span* span = call.span.get();
  if (span == nullptr) return;
  if (call.route != nullptr) span->route.assign(call.route->pattern);
  span->http_status = call.response.result_int();
  span->envelope_code = AnswerCode(call);
  // Server spans are in error for answers of the 5xx class only.
  if (span->http_status >= 500) span->status = trace::StatusCode::kError;
  call.span.End();
}

trace::Options TelemetryOptions(const RestConf& conf) {
  const TelemetryConf& t = conf.Telemetry;
  trace::Options o;
  o.service_name = t.Name.empty() ? conf.Name : t.Name;
  o.sampler = t.Sampler;
  o.batcher = t.Batcher;
  o.endpoint = t.Endpoint;
  o.headers = t.OtlpHeaders;
  o.otlp_http_path = t.OtlpHttpPath;
  o.disabled = t.Disabled;
  return o;
}

}  // namespace qel::rest
