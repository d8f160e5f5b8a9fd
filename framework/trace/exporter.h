// The exporters of finished spans, one per `Telemetry.Batcher`: `file` (OTLP
// JSON, one batch a line), `otlphttp` (OTLP JSON over HTTP), `otlpgrpc` (the
// OTLP trace service), `zipkin` (Zipkin v2 JSON) and `jaeger` (a collector's
// Thrift-over-HTTP endpoint). The encoders are pure functions of a batch.
//
// An Exporter is used by the export thread alone; the encoders are safe from
// any thread.
#pragma once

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
  virtual Outcome Export(std::span<const Span> spans,
                         std::chrono::steady_clock::time_point deadline) = 0;
};

// The exporter `options` name; fails on a batcher or endpoint it cannot use
// (the text names the setting).
errors::Result<std::unique_ptr<Exporter>> NewExporter(const Options& options);

}  // namespace qel::trace
