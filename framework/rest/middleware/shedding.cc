/*
 * Decides per request whether to shed, from CPU use and recent throughput. Enter stamps the call
 * and asks Overloaded; Leave hands the elapsed time of good answers to Passed, which adds to two
 * counters. Sample drains those counters into a ring of flight estimates, then publishes the
 * ring's maximum for Overloaded to compare against.
 */
#include "framework/rest/middleware/shedding.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "framework/logx/logx.h"
#include "framework/metrics/metrics.h"

namespace qel::rest {
namespace {

// Weight of the previous CPU figure in the smoothed one at each sample.
constexpr double kCpuDecay = 0.9;

}  // namespace

namespace {

// The cores this process may use: the cgroup's CPU quota when it has one.
double AvailableCores() {
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string quota;
  double period = 0;
  // A quota of 150000 with a period of 100000 gives 1.5 cores; "max" or an unreadable file falls
  // through to the hardware count.
  if (in >> quota >> period && quota != "max" && period > 0) {
    const double cores = std::stod(quota) / period;
    if (cores > 0) return cores;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int64_t ReadCpuUse() {
  static std::mutex mu;
  static const double cores = AvailableCores();
  static double last_cpu = -1;
  static std::chrono::steady_clock::time_point last_wall;
  const double cpu = metrics::ReadProcess().cpu_seconds;
  const auto wall = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu);
  int64_t usage = 0;
  const double seconds = std::chrono::duration<double>(wall - last_wall).count();
  // The initial last_cpu of -1 marks that there is no earlier reading, so the first call only
  // stores a baseline and returns 0.
  if (last_cpu >= 0 && seconds > 0 && cpu >= last_cpu) {
    // For example, 1.5 CPU seconds in 1 second on 2 cores gives 750.
    usage =
        std::min<int64_t>(static_cast<int64_t>((cpu - last_cpu) / seconds / cores * 1000), 1000);
  }
  last_cpu = cpu;
  last_wall = wall;
  return usage;
}

Shedder::Shedder(int64_t threshold, std::function<int64_t()> cpu)
    : threshold_(threshold), read_cpu_(std::move(cpu)) {}

// Both conditions must hold. With a ceiling of 40, the 40th request in flight still passes and the
// 41st is shed.
bool Shedder::Overloaded(int64_t in_flight) const {
  return cpu_.load(std::memory_order_relaxed) >= threshold_ &&
         in_flight > max_flight_.load(std::memory_order_relaxed);
}

void Shedder::Passed(std::chrono::nanoseconds took) {
  passes_.fetch_add(1, std::memory_order_relaxed);
  // A negative duration is clamped to 0, as the unsigned cast would turn it into a huge sum.
  pass_ns_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(took.count(), 0)),
                     std::memory_order_relaxed);
}

void Shedder::Sample(std::chrono::nanoseconds since_last) {
  const int64_t reading = read_cpu_ ? read_cpu_() : ReadCpuUse();
  // A simulated reading is taken as it is; a measured one is smoothed.
  smoothed_ = read_cpu_ ? static_cast<double>(reading)
                        : smoothed_ * kCpuDecay + static_cast<double>(reading) * (1 - kCpuDecay);
  // Stored ahead of the early return, so the CPU figure stays current even when no request passed.
  cpu_.store(static_cast<int64_t>(smoothed_), std::memory_order_relaxed);
  const uint64_t passes = passes_.exchange(0, std::memory_order_relaxed);
  const uint64_t ns = pass_ns_.exchange(0, std::memory_order_relaxed);
  if (passes == 0 || since_last.count() <= 0) return;  // nothing learnt: keep the last figure
  const double rate =
      static_cast<double>(passes) / std::chrono::duration<double>(since_last).count();
  // With 200 passes totalling 10 s over 250 ms, the rate is 800 per second and the mean 0.05 s,
  // giving a flight of 40. The floor of 1 below always lets a lone request in.
  const double mean = static_cast<double>(ns) / static_cast<double>(passes) / 1e9;
  // The most the service got through at once over the recent samples: a
  // quiet moment does not make it look small.
  flights_[next_flight_++ % flights_.size()] =
      std::max<int64_t>(static_cast<int64_t>(rate * mean + 0.5), 1);
  max_flight_.store(*std::max_element(flights_.begin(), flights_.end()), std::memory_order_relaxed);
}

bool SheddingMiddleware::Enter(Call& call) {
  call.admitted = std::chrono::steady_clock::now();
  if (!shedder_.Overloaded(call.in_flight)) return true;
  metrics::Default().shed.Add();
  counters_.shed.fetch_add(1, std::memory_order_relaxed);
  // This dereferences call.route, so the unit has to run after the router.
  logx::Logger(call.ctx).Errorf("[HTTP] dropped, {} {} - overloaded, cpu {}",
                                std::string_view(call.request->method_string()),
                                call.route->pattern, shedder_.Cpu());
  call.response =
      Plain(http::status::service_unavailable, call.version, "503 service unavailable\n");
  return false;
}

// Only handler answers below 500 count, so failures and timeouts don't distort the estimate.
void SheddingMiddleware::Leave(Call& call) {
  if (call.outcome == Call::Outcome::kAnswered && call.response.result_int() < 500) {
    shedder_.Passed(std::chrono::steady_clock::now() - call.admitted);
  }
}

}  // namespace qel::rest
