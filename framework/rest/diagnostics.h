// The routes of the operators' endpoints beside the service: the health
// check, the metrics text and the CPU and heap profiles. The server serves
// them on the diagnostics (DevServer) and Prometheus endpoints it starts.
//
// The handlers share no state but the one-profile-at-a-time flag, an atomic;
// they may run on any thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "framework/rest/config.h"
#include "framework/rest/server.h"

namespace qel::rest {

// Path prefix of the profile routes: <prefix>/profile (CPU, ?seconds=N,
// default 30) and <prefix>/heap (?seconds=N, default 10), both in the pprof
// format of gperftools.
inline constexpr std::string_view kPprofPrefix = "/debug/pprof";

// GET `path`: the whole exposition text of metrics::Default().
Route MetricsRoute(const std::string& path);

// The routes of the diagnostics endpoint: HealthPath answers 200 "OK" while
// `stopping` is false and 503 once it is true; MetricsPath when
// EnableMetrics; the profiles when EnablePprof.
std::vector<Route> DiagnosticsRoutes(const DevServerConf& conf, const std::atomic<bool>& stopping);

}  // namespace qel::rest
