// Metrics: counts answers and failures (500 and over) for the statistics
// line and the MetricsUrl report.
#pragma once

#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class MetricsMiddleware final : public Middleware {
 public:
  explicit MetricsMiddleware(Counters& counters) : Middleware(kWritten), counters_(counters) {}
  void Written(Call& call) override {
    counters_.requests.fetch_add(1, std::memory_order_relaxed);
    if (call.response.result_int() >= 500) {
      counters_.failures.fetch_add(1, std::memory_order_relaxed);
    }
  }

 private:
  Counters& counters_;
};

}  // namespace qel::rest
