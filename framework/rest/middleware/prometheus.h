// Prometheus: counts every answer written, with its time, under its route's
// pattern (requests no route took count as "unmatched"), by HTTP status and
// by API code. Every envelope is HTTP 200 whatever its code, so the API code
// is what shows a failing backend: the envelope's `code`, or the status of
// an answer that is no envelope (404, 503, ...).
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
    const int status = call.response.result_int();
    figures->Observe(status, AnswerCode(call).value_or(status), call.took);
  }

 private:
  metrics::RouteMetrics& unmatched_;
};

}  // namespace qel::rest
