// The process's tracing: the sampler that decides which traces keep their
// spans, and the export of those spans. Finished spans go into one bounded
// queue; a thread of its own takes them out in batches and hands them to the
// exporter of the `Telemetry` settings (exporter.h), retrying with backoff
// while the collector is down. A full queue drops the span and counts it: a
// slow or absent collector never holds up the thread that recorded it.
//
// Install and Shutdown are called at start and stop (not concurrently with
// each other); every other function may be called from any thread at any
// time. Record takes one short lock and allocates nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "framework/context/context.h"
#include "framework/errors/error.h"
#include "framework/trace/span.h"

namespace qel::trace {

struct Options {
  // The service name of every span (resource `service.name`).
  std::string service_name;
  // Share of the traces that start here whose spans are kept (0 to 1); a
  // trace that comes sampled from the caller is always kept.
  double sampler = 1.0;
  // jaeger, zipkin, otlpgrpc, otlphttp or file.
  std::string batcher = "jaeger";
  // Where spans go; empty, or `disabled`, exports nothing.
  std::string endpoint;
  // Headers of every OTLP request (otlphttp, and metadata for otlpgrpc).
  std::map<std::string, std::string> headers;
  // The URL path of otlphttp; "/v1/traces" when empty.
  std::string otlp_http_path;
  bool disabled = false;

  // Spans waiting for export at most; more are dropped and counted.
  size_t queue_spans = 2048;
  // Spans in one export request at most.
  size_t batch_spans = 512;
  // A batch goes out when it is full or this long after the previous one.
  std::chrono::milliseconds batch_delay{1000};
  // One export request's time limit.
  std::chrono::milliseconds export_timeout{5000};
  // Pauses between tries of a failed batch, doubling from `retry_initial` up
  // to `retry_max`; a batch still failing after `retry_elapsed` is dropped.
  std::chrono::milliseconds retry_initial{200};
  std::chrono::milliseconds retry_max{5000};
  std::chrono::milliseconds retry_elapsed{30000};
  // How long the stop may spend sending what is still queued.
  std::chrono::milliseconds shutdown_timeout{5000};
};

// Sets the sampler and, when export is on, checks the settings, builds the
// exporter and starts the export thread (stopping one started before).
// Fails with a text naming the setting when the settings are not usable.
errors::Error Install(const Options& options);
// Sends what is queued (within Options::shutdown_timeout; what is left is
// dropped and counted) and ends the export thread. Spans recorded later are
// not kept.
void Shutdown();
// Waits until every span recorded so far has been exported or dropped, at
// most `timeout`; false when it timed out.
bool Flush(std::chrono::milliseconds timeout);

// Spans of sampled traces are exported.
bool Recording();
// The sampler's decision for a trace that starts here.
bool SampleNew(const TraceId& trace_id);
// A copy of `ctx` that begins a trace of its own, sampled by the sampler:
// its calls are the roots of that trace.
Context StartRoot(const Context& ctx);

// Queues a finished span for export, or counts it as dropped when the queue
// is full. Does nothing unless Recording().
void Record(const Span& span);

// The server span of one request: begun when the request comes in, ended
// and recorded once its answer is written, or, for a request that ends
// without one, when it goes. Lives on the request's coroutine frame.
class ServerSpan {
 public:
  ServerSpan() = default;
  ServerSpan(const ServerSpan&) = delete;
  ServerSpan& operator=(const ServerSpan&) = delete;
  ~ServerSpan() {
    if (!active_) return;
    span_.status = StatusCode::kError;
    span_.status_message.assign("no answer was written");
    End();
  }
  // The span to fill in, from now recorded at End.
  Span& Begin() {
    active_ = true;
    return span_;
  }
  // The span begun, or null.
  Span* get() { return active_ ? &span_ : nullptr; }
  // Sets the end time and records the span.
  void End() {
    active_ = false;
    span_.end_ns = NowUnixNanos();
    Record(span_);
  }

 private:
  Span span_;
  bool active_ = false;
};

struct Stats {
  uint64_t exported = 0;
  // Dropped because the queue was full, because export failed for good, and
  // failed export requests (each try).
  uint64_t dropped_queue_full = 0;
  uint64_t dropped_export_failed = 0;
  uint64_t export_failures = 0;
  size_t queued = 0;
};
Stats GetStats();

}  // namespace qel::trace
