// Trace: gives every request its trace context, which every log line of the
// request and every backend call carry, and records its server span. The
// trace id and the caller's span of a valid W3C traceparent header are kept
// (with its tracestate) and the caller's sampled flag decides; otherwise the
// trace starts here and the sampler decides. Either way the request gets a
// span id of its own, the id of its server span.
//
// Shared by every loop thread; its state is read-only.
#pragma once

#include <string>
#include <vector>

#include "framework/rest/config.h"
#include "framework/rest/middleware/middleware.h"
#include "framework/trace/tracer.h"

namespace qel::rest {

class TraceMiddleware final : public Middleware {
 public:
  // Requests for the paths in `ignore` get no trace at all: no ids, no span,
  // nothing passed to the backend.
  explicit TraceMiddleware(std::vector<std::string> ignore)
      : Middleware(kEnter | kWritten), ignore_(std::move(ignore)) {}
  bool Enter(Call& call) override;
  // Ends the server span with the answer's status and envelope code.
  void Written(Call& call) override;

 private:
  std::vector<std::string> ignore_;
};

// The tracing settings of the `Telemetry` block (the service name falls back
// to `Name`).
trace::Options TelemetryOptions(const RestConf& conf);

}  // namespace qel::rest
