// Trace: gives every request a trace id and a span id, which every log line
// of the request and every backend call carry. The trace id of an incoming
// W3C traceparent header is kept; otherwise both are new.
#pragma once

#include <string>
#include <vector>

#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class TraceMiddleware final : public Middleware {
 public:
  // Requests for the paths in `ignore` get no ids.
  explicit TraceMiddleware(std::vector<std::string> ignore)
      : Middleware(kEnter), ignore_(std::move(ignore)) {}
  bool Enter(Call& call) override;

 private:
  std::vector<std::string> ignore_;
};

}  // namespace qel::rest
