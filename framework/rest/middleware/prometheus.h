// Prometheus: counts every answer written, with its time, under its route's
// pattern (requests no route took count as "unmatched").
#pragma once

#include "framework/metrics/metrics.h"
#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class PrometheusMiddleware final : public Middleware {
 public:
  explicit PrometheusMiddleware(metrics::RouteMetrics& unmatched)
      : Middleware(kWritten), unmatched_(unmatched) {}
  void Written(Call& call) override {
    metrics::RouteMetrics* figures = call.route != nullptr ? call.route->metrics : &unmatched_;
    figures->Observe(call.response.result_int(), call.took);
  }

 private:
  metrics::RouteMetrics& unmatched_;
};

}  // namespace qel::rest
