#include "framework/rest/middleware/breaker.h"

#include <random>
#include <string_view>

#include "framework/logx/logx.h"
#include "framework/metrics/metrics.h"

namespace qel::rest {
namespace {

// Accepts weigh this much against requests: up to a third of the requests
// may fail before any is refused.
constexpr double kK = 1.5;
// Requests always let through per window, so a quiet route is never shut.
constexpr int64_t kProtection = 5;

double RealRandom() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng);
}

}  // namespace

Breaker::Breaker(Clock clock, std::function<double()> random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

int64_t Breaker::Epoch() const {
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() /
         kBucket.count();
}

Breaker::Bucket& Breaker::Current(int64_t epoch) {
  Bucket& b = buckets_[epoch % kBuckets];
  int64_t seen = b.epoch.load(std::memory_order_acquire);
  if (seen != epoch && b.epoch.compare_exchange_strong(seen, epoch, std::memory_order_acq_rel)) {
    b.requests.store(0, std::memory_order_relaxed);
    b.accepts.store(0, std::memory_order_relaxed);
  }
  return b;
}

bool Breaker::Allow() {
  const int64_t now = Epoch();
  int64_t requests = 0, accepts = 0;
  for (const Bucket& b : buckets_) {
    const int64_t e = b.epoch.load(std::memory_order_acquire);
    if (e > now - kBuckets && e <= now) {
      requests += b.requests.load(std::memory_order_relaxed);
      accepts += b.accepts.load(std::memory_order_relaxed);
    }
  }
  const double drop =
      (static_cast<double>(requests - kProtection) - kK * static_cast<double>(accepts)) /
      static_cast<double>(requests + 1);
  // A refused request is not counted: clients that send a refused request
  // again at once would otherwise keep the ratio up on their own, long after
  // the backend is back (tens of seconds under load). The requests let
  // through keep probing, and their successes close the breaker.
  return drop <= 0 || (random_ ? random_() : RealRandom()) >= drop;
}

void Breaker::Record(bool success) {
  Bucket& b = Current(Epoch());
  b.requests.fetch_add(1, std::memory_order_relaxed);
  if (success) b.accepts.fetch_add(1, std::memory_order_relaxed);
}

bool BreakerMiddleware::Enter(Call& call) {
  if (call.route->breaker->Allow()) return true;
  metrics::Default().broken.Add();
  counters_.broken.fetch_add(1, std::memory_order_relaxed);
  logx::Logger(call.ctx).Errorf("[HTTP] dropped, {} {} - breaker open",
                                std::string_view(call.request->method_string()),
                                call.route->pattern);
  call.response =
      Plain(http::status::service_unavailable, call.version, "503 service unavailable\n");
  return false;
}

void BreakerMiddleware::Leave(Call& call) {
  call.route->breaker->Record(call.outcome == Call::Outcome::kAnswered &&
                              call.response.result_int() < 500 && !call.ctx.BackendFailed());
}

}  // namespace qel::rest
