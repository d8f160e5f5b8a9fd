// Spans as this service records them, and the W3C trace context they travel
// in: one record type for the server span of a request and the client span
// of a backend call attempt, with its fields typed rather than a free list of
// attributes, so a span is one fixed-size value that moves into the export
// queue without allocating. The exporters name the fields (Attributes).
//
// Values only; the functions are pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace qel::trace {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// A short text kept inside its owner; longer texts are cut at N bytes.
template <size_t N>
class FixedText {
 public:
  void assign(std::string_view s) {
    len_ = static_cast<uint16_t>(s.size() < N ? s.size() : N);
    std::memcpy(data_, s.data(), len_);
  }
  std::string_view view() const { return {data_, len_}; }
  bool empty() const { return len_ == 0; }

 private:
  uint16_t len_ = 0;
  char data_[N];
};

enum class SpanKind : uint8_t { kInternal = 1, kServer = 2, kClient = 3 };
enum class StatusCode : uint8_t { kUnset = 0, kOk = 1, kError = 2 };

struct Span {
  SpanKind kind = SpanKind::kInternal;
  TraceId trace_id{};
  SpanId span_id{};
  // All zero for a root span.
  SpanId parent_id{};
  // The parent is the caller's span (it came in a traceparent header).
  bool parent_remote = false;
  // Times since the Unix epoch.
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  StatusCode status = StatusCode::kUnset;
  FixedText<128> status_message;

  // Server spans: the HTTP method (a text that lives for the process), the
  // route pattern (empty when no route took the request), the peer, the
  // answer's status code and the envelope's `code` when the answer is one.
  std::string_view http_method;
  FixedText<112> route;
  FixedText<48> peer_address;
  uint16_t peer_port = 0;
  int http_status = 0;
  std::optional<int64_t> envelope_code;

  // Client spans: the full gRPC method ("/package.Service/Method"), the
  // backend's target, the call's status code, which attempt of the call this
  // is (from 0), and the message sent and the one received (-1: none).
  FixedText<112> rpc_method;
  FixedText<64> rpc_target;
  int grpc_code = 0;
  int attempt = 0;
  int64_t sent_ns = 0;
  int64_t sent_bytes = -1;
  int64_t received_ns = 0;
  int64_t received_bytes = -1;

  bool has_parent() const { return parent_id != SpanId{}; }
  // "GET /v1/nodes/:id" for a server span, "pkg.Service/Method" for a client span.
  std::string Name() const;
};

// One attribute of a span as the exporters write it.
struct Attribute {
  enum class Type : uint8_t { kString, kInt, kBool };
  std::string_view key;
  Type type = Type::kString;
  std::string_view str;
  int64_t num = 0;
};

// Calls `f(const Attribute&)` for each attribute of `span`, by the OpenTelemetry
// semantic conventions for HTTP servers and gRPC clients.
template <class F>
void ForEachAttribute(const Span& span, F&& f) {
  using T = Attribute::Type;
  if (span.kind == SpanKind::kServer) {
    f(Attribute{"http.request.method", T::kString, span.http_method, 0});
    if (!span.route.empty()) f(Attribute{"http.route", T::kString, span.route.view(), 0});
    if (span.http_status != 0) {
      f(Attribute{"http.response.status_code", T::kInt, {}, span.http_status});
    }
    if (!span.peer_address.empty()) {
      f(Attribute{"network.peer.address", T::kString, span.peer_address.view(), 0});
      f(Attribute{"network.peer.port", T::kInt, {}, span.peer_port});
    }
    if (span.envelope_code) f(Attribute{"envelope.code", T::kInt, {}, *span.envelope_code});
  } else if (span.kind == SpanKind::kClient) {
    std::string_view method = span.rpc_method.view();
    if (!method.empty() && method.front() == '/') method.remove_prefix(1);
    const size_t slash = method.find('/');
    f(Attribute{"rpc.system", T::kString, "grpc", 0});
    f(Attribute{"rpc.service", T::kString, method.substr(0, slash), 0});
    if (slash != std::string_view::npos) {
      f(Attribute{"rpc.method", T::kString, method.substr(slash + 1), 0});
    }
    f(Attribute{"rpc.grpc.status_code", T::kInt, {}, span.grpc_code});
    f(Attribute{"rpc.attempt", T::kInt, {}, span.attempt});
    if (!span.rpc_target.empty()) {
      f(Attribute{"server.address", T::kString, span.rpc_target.view(), 0});
    }
  }
}

// One event of a span: a message sent or received (client spans), as the
// gRPC stats handler records them.
struct Event {
  int64_t time_ns = 0;
  // "SENT" or "RECEIVED".
  std::string_view type;
  int64_t bytes = 0;
};

// Calls `f(const Event&)` for each event of `span`, in time order.
template <class F>
void ForEachEvent(const Span& span, F&& f) {
  if (span.kind != SpanKind::kClient) return;
  if (span.sent_bytes >= 0) f(Event{span.sent_ns, "SENT", span.sent_bytes});
  if (span.received_bytes >= 0) f(Event{span.received_ns, "RECEIVED", span.received_bytes});
}

// The W3C trace context of a traceparent header.
struct Traceparent {
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t flags = 0;
};

// Parses a traceparent header by the W3C rules (version 00 exactly, later
// versions by their first four fields; all-zero ids, version ff and
// uppercase hex refused). Empty when the header is not valid.
std::optional<Traceparent> ParseTraceparent(std::string_view header);
// Writes "00-<trace>-<span>-<flags>" (55 characters) into `out`.
void FormatTraceparent(std::string_view trace_hex, std::string_view span_hex, uint8_t flags,
                       char out[55]);

// Lowercase hex of `n` bytes into `out` (2n characters).
void ToHex(const uint8_t* bytes, size_t n, char* out);
// Bytes from lowercase or uppercase hex; false when `hex` is not 2n hex digits.
bool FromHex(std::string_view hex, uint8_t* bytes, size_t n);

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& id) {
  std::string s(2 * N, '0');
  ToHex(id.data(), N, s.data());
  return s;
}

// Random ids from a per-thread generator; never all zero.
TraceId NewTraceId();
SpanId NewSpanId();

// The time now since the Unix epoch, in nanoseconds.
int64_t NowUnixNanos();

}  // namespace qel::trace
