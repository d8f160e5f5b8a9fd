/*
 * Builds the operators' routes, whose handlers fill in the response of the RequestContext they are
 * given. The health and metrics handlers answer at once from current state. A profile handler
 * claims the process-wide slot, starts its profiler, sleeps as a coroutine for the requested time,
 * then stops the profiler and sends the result as a download. A second profile request during that
 * time gets 409 instead of waiting.
 */
#include "framework/rest/diagnostics.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/metrics/metrics.h"

namespace qel::rest {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// True while a profile is being taken; the CPU and heap handlers both claim it through
// ProfileSlot, so they exclude each other too.
std::atomic<bool> profiling{false};

// The first "seconds=" pair wins and is clamped to 1..300: "seconds=900" gives 300, and
// "seconds=abc" gives 1 because atoi returns 0. The fallback applies only when the key is absent.
int SecondsOf(const RequestContext& rc, int fallback) {
  std::string_view q = rc.RawQuery();
  for (size_t at = 0; at < q.size();) {
    size_t end = q.find('&', at);
    if (end == std::string_view::npos) end = q.size();
    std::string_view pair = q.substr(at, end - at);
    if (pair.starts_with("seconds=")) {
      int n = std::atoi(std::string(pair.substr(8)).c_str());
      return std::clamp(n, 1, 300);
    }
    at = end + 1;
  }
  return fallback;
}

// Suspends the coroutine rather than blocking its thread. With as_tuple a failed wait returns
// instead of throwing, so the caller still goes on to stop its profiler.
asio::awaitable<void> Sleep(int seconds) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Attach(RequestContext& rc, std::string body, std::string_view name) {
  rc.Write(http::status::ok, "application/octet-stream", std::move(body));
  rc.response().set(http::field::content_disposition,
                    fmt::format("attachment; filename=\"{}\"", name));
}

// One profile at a time for the whole process: the profilers are global.
class ProfileSlot {
 public:
  // The exchange sets the flag and returns its old value in one step, so of two simultaneous
  // requests just one sees false and holds the slot.
  ProfileSlot() : held_(!profiling.exchange(true)) {}
  ~ProfileSlot() {
    // A refused slot must leave the flag alone, or it would release the running profile's claim.
    if (held_) profiling = false;
  }
  bool held() const { return held_; }

 private:
  bool held_;
};

asio::awaitable<void> CpuProfile(RequestContext& rc) {
  ProfileSlot slot;
  if (!slot.held()) {
    rc.Write(http::status::conflict, kPlain, "another profile is being taken\n");
    co_return;
  }
  const std::string path = fmt::format("/tmp/qel-cpu-{}.prof", ::getpid());
  if (!ProfilerStart(path.c_str())) {
    rc.Write(http::status::internal_server_error, kPlain, "the CPU profiler did not start\n");
    co_return;
  }
  co_await Sleep(SecondsOf(rc, 30));
  // Stopping flushes the samples to the file, so it has to come before the read.
  ProfilerStop();
  Attach(rc, ReadFile(path), "cpu.prof");
  ::unlink(path.c_str());
}

// The heap profiler lives in tcmalloc, which the program does not link (it
// would replace the allocator of every run): it is there when the process
// was started with tcmalloc preloaded.
asio::awaitable<void> HeapProfile(RequestContext& rc) {
  using StartFn = void(const char*);
  using StopFn = void();
  using GetFn = char*();
  auto start = reinterpret_cast<StartFn*>(::dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
  auto stop = reinterpret_cast<StopFn*>(::dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
  auto get = reinterpret_cast<GetFn*>(::dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  if (start == nullptr || stop == nullptr || get == nullptr) {
    rc.Write(http::status::not_implemented, kPlain,
             "heap profiles need tcmalloc: start the program with "
             "LD_PRELOAD=libtcmalloc.so.4\n");
    co_return;
  }
  ProfileSlot slot;
  if (!slot.held()) {
    rc.Write(http::status::conflict, kPlain, "another profile is being taken\n");
    co_return;
  }
  start(fmt::format("/tmp/qel-heap-{}", ::getpid()).c_str());
  co_await Sleep(SecondsOf(rc, 10));
  // The dump is taken while the profiler still runs; the caller owns the returned buffer, which is
  // freed once Attach has its own copy.
  char* profile = get();
  stop();
  Attach(rc, profile != nullptr ? profile : "", "heap.prof");
  std::free(profile);
}

}  // namespace

Route MetricsRoute(const std::string& path) {
  return Route{"GET", path, [](RequestContext& rc) -> asio::awaitable<void> {
                 rc.Write(http::status::ok, metrics::kContentType, metrics::Default().Render());
                 co_return;
               }};
}

// The health handler keeps a reference to `stopping` and loads it on each request, so the flag
// must outlive the routes.
std::vector<Route> DiagnosticsRoutes(const DevServerConf& conf, const std::atomic<bool>& stopping) {
  std::vector<Route> routes;
  routes.push_back(
      Route{"GET", conf.HealthPath, [&stopping](RequestContext& rc) -> asio::awaitable<void> {
              if (stopping.load()) {
                rc.Write(http::status::service_unavailable, kPlain, "stopping\n");
              } else {
                rc.Write(http::status::ok, kPlain, "OK\n");
              }
              co_return;
            }});
  if (conf.EnableMetrics) routes.push_back(MetricsRoute(conf.MetricsPath));
  if (conf.EnablePprof) {
    routes.push_back(Route{"GET", std::string(kPprofPrefix) + "/profile", CpuProfile});
    routes.push_back(Route{"GET", std::string(kPprofPrefix) + "/heap", HeapProfile});
  }
  return routes;
}

}  // namespace qel::rest
