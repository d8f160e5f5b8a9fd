#include "framework/rest/middleware/chain.h"

#include <algorithm>
#include <chrono>

#include "framework/rest/middleware/breaker.h"
#include "framework/rest/middleware/gunzip.h"
#include "framework/rest/middleware/log.h"
#include "framework/rest/middleware/maxbytes.h"
#include "framework/rest/middleware/maxconns.h"
#include "framework/rest/middleware/metrics.h"
#include "framework/rest/middleware/prometheus.h"
#include "framework/rest/middleware/recover.h"
#include "framework/rest/middleware/shedding.h"
#include "framework/rest/middleware/timeout.h"
#include "framework/rest/middleware/trace.h"
#include "framework/rest/middleware/verbose.h"

namespace qel::rest {

HttpResponse Plain(http::status status, unsigned version, std::string body) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

Chain::Chain(const RestConf& conf, const ChainParts& parts) {
  const MiddlewaresConf& on = conf.Middlewares;
  if (on.MaxBytes && conf.MaxBytes > 0) {
    // Consulted by the server's parser and by Gunzip, never per request.
    auto unit = std::make_unique<MaxBytesMiddleware>(static_cast<uint64_t>(conf.MaxBytes));
    body_limit_ = unit->limit();
    units_.push_back(std::move(unit));
  }

  // Every request.
  if (on.Trace) Add(std::make_unique<TraceMiddleware>(conf.TraceIgnorePaths));
  if (on.Log) Add(std::make_unique<LogMiddleware>());
  if (conf.Verbose) Add(std::make_unique<VerboseMiddleware>());
  if (on.Prometheus && !parts.endpoint) {
    Add(std::make_unique<PrometheusMiddleware>(*parts.unmatched));
  }
  if (on.Metrics && !parts.endpoint) Add(std::make_unique<MetricsMiddleware>(*parts.counters));
  routed_ = enter_.size();

  // Requests a route took.
  if (on.Timeout && conf.Timeout > 0) {
    Add(std::make_unique<TimeoutMiddleware>(std::chrono::milliseconds(conf.Timeout)));
  }
  if (on.MaxConns && conf.MaxConns > 0) Add(std::make_unique<MaxConnsMiddleware>(conf.MaxConns));
  if (on.Breaker) Add(std::make_unique<BreakerMiddleware>(*parts.counters));
  if (parts.shedder != nullptr) {
    Add(std::make_unique<SheddingMiddleware>(*parts.shedder, *parts.counters));
  }
  if (on.Recover) Add(std::make_unique<RecoverMiddleware>());
  if (on.Gunzip)
    Add(std::make_unique<GunzipMiddleware>(body_limit_.value_or(parts.max_decoded_body_bytes)));

  std::reverse(leave_.begin(), leave_.end());
  std::reverse(written_.begin(), written_.end());
}

void Chain::Add(std::unique_ptr<Middleware> unit) {
  if (unit->phases() & Middleware::kEnter) enter_.push_back(unit.get());
  if (unit->phases() & Middleware::kLeave) leave_.push_back(unit.get());
  if (unit->phases() & Middleware::kWritten) written_.push_back(unit.get());
  units_.push_back(std::move(unit));
}

}  // namespace qel::rest
