// Load shedding: when the CPU use is at or over the threshold and more
// requests are in flight than the service has lately been getting through
// (passes per second times their mean time, Little's law), a new request is
// refused with 503 at once instead of making every request slower.
//
// The figures are atomics: the request path reads and adds to them from any
// thread; Sample runs on one thread (the server's sampler) at a time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

// This process's CPU use since the previous call, in thousandths of the CPU
// it may use (the cgroup's quota, or every core): 0 at first.
int64_t ReadCpuUse();

class Shedder {
 public:
  // `cpu` reads the CPU use in thousandths (ReadCpuUse when empty).
  Shedder(int64_t threshold, std::function<int64_t()> cpu = {});
  // Whether a new request is shed with `in_flight` requests running.
  bool Overloaded(int64_t in_flight) const;
  // A request that passed, with its time.
  void Passed(std::chrono::nanoseconds took);
  // Reads the CPU use and learns the sustainable flight from the passes
  // since the previous sample, `since_last` ago.
  void Sample(std::chrono::nanoseconds since_last);
  // The smoothed CPU use in thousandths.
  int64_t Cpu() const { return cpu_.load(std::memory_order_relaxed); }

 private:
  int64_t threshold_;
  std::function<int64_t()> read_cpu_;
  double smoothed_ = 0;
  // Sustainable flights of the last samples (10 s at the server's pace).
  std::array<int64_t, 40> flights_{};
  size_t next_flight_ = 0;
  std::atomic<int64_t> cpu_{0};
  std::atomic<uint64_t> passes_{0};
  std::atomic<uint64_t> pass_ns_{0};
  std::atomic<int64_t> max_flight_{1 << 30};
};

// Shedding: refuses a request with 503 while the Shedder finds the process
// overloaded, and teaches it the time of the requests that pass.
class SheddingMiddleware final : public Middleware {
 public:
  SheddingMiddleware(Shedder& shedder, Counters& counters)
      : Middleware(kEnter | kLeave), shedder_(shedder), counters_(counters) {}
  bool Enter(Call& call) override;
  void Leave(Call& call) override;

 private:
  Shedder& shedder_;
  Counters& counters_;
};

}  // namespace qel::rest
