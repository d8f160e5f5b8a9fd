// The exporters of finished spans, one per `Telemetry.Batcher`: `file` (OTLP
// JSON, one batch a line), `otlphttp` (OTLP JSON over HTTP), `otlpgrpc` (the
// OTLP trace service), `zipkin` (Zipkin v2 JSON) and `jaeger` (a collector's
// Thrift-over-HTTP endpoint). The encoders are pure functions of a batch.
//
// An Exporter is used by the export thread alone; the encoders are safe from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "framework/errors/error.h"
#include "framework/trace/span.h"
#include "framework/trace/tracer.h"

namespace opentelemetry::proto::collector::trace::v1 {
class ExportTraceServiceRequest;
}

namespace qel::trace {

// What the exporters say of the process that made the spans.
struct Resource {
  std::string service_name;
};

// The OTLP JSON encoding of ExportTraceServiceRequest (ids in hex, 64-bit
// integers as strings, enums as numbers).
std::string EncodeOtlpJson(std::span<const Span> spans, const Resource& resource);
// The same batch as the OTLP protobuf message.
void FillOtlpRequest(std::span<const Span> spans, const Resource& resource,
                     opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest* out);
// A Zipkin v2 JSON array of spans.
std::string EncodeZipkinJson(std::span<const Span> spans, const Resource& resource);
// A jaeger.thrift Batch in Thrift's binary protocol.
std::string EncodeJaegerThrift(std::span<const Span> spans, const Resource& resource);

// When an export request gives up: at its own time limit, or earlier once
// the stop's bound (which may be set while the request is out) has passed.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline(Clock::time_point at, const std::atomic<Clock::rep>* stop_at = nullptr)
      : at_(at), stop_at_(stop_at) {}
  Clock::time_point Get() const {
    if (stop_at_ == nullptr) return at_;
    return std::min(at_, Clock::time_point(Clock::duration(stop_at_->load())));
  }
  bool Passed() const { return Clock::now() >= Get(); }
  // The next moment to look again: the deadline, or `slice` from now.
  Clock::time_point Next(Clock::duration slice = std::chrono::milliseconds(50)) const {
    return std::min(Get(), Clock::now() + slice);
  }

 private:
  Clock::time_point at_;
  const std::atomic<Clock::rep>* stop_at_;
};

class Exporter {
 public:
  struct Outcome {
    bool ok = false;
    // A later try may succeed (the collector is down, slow or busy).
    bool retryable = false;
    std::string error;
  };

  virtual ~Exporter() = default;
  // Sends one batch, giving up at `deadline`.
  virtual Outcome Export(std::span<const Span> spans, const Deadline& deadline) = 0;
};

// The exporter `options` name; fails on a batcher or endpoint it cannot use
// (the text names the setting).
errors::Result<std::unique_ptr<Exporter>> NewExporter(const Options& options);

}  // namespace qel::trace
