// Per-route adaptive throttling: over a sliding window of 10 seconds, a
// request is refused with probability
//   max(0, (requests - protection - K * accepts) / (requests + 1)),
// where both counts cover the requests let through, so a route whose backend
// keeps failing is answered 503 at once instead of piling up on it, and
// recovers as the requests still let through succeed again or the window
// slides past the failures.
//
// Lock-free and allocation-free; any number of threads may use one Breaker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class Breaker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `random` gives numbers in [0, 1); both default to the real ones.
  explicit Breaker(Clock clock = {}, std::function<double()> random = {});
  // False when the request must be refused now; a refused request is not
  // counted in the window.
  bool Allow();
  // The outcome of a request that was allowed.
  void Record(bool success);

 private:
  static constexpr int kBuckets = 40;
  static constexpr std::chrono::milliseconds kBucket{250};
  struct Bucket {
    std::atomic<int64_t> epoch{-1};
    std::atomic<int64_t> requests{0};
    std::atomic<int64_t> accepts{0};
  };
  Bucket& Current(int64_t epoch);
  int64_t Epoch() const;

  Clock clock_;
  std::function<double()> random_;
  Bucket buckets_[kBuckets];
};

// Breaker: each route's Breaker refuses requests with 503 while the route's
// backend keeps failing. Handlers that throw, run out of time, answer 500 or
// over, or meet an unavailable backend count as failures.
class BreakerMiddleware final : public Middleware {
 public:
  explicit BreakerMiddleware(Counters& counters)
      : Middleware(kEnter | kLeave), counters_(counters) {}
  bool Enter(Call& call) override;
  void Leave(Call& call) override;

 private:
  Counters& counters_;
};

}  // namespace qel::rest
