// What counting an answer costs on the request path: the Prometheus unit's
// Written phase, by HTTP status and latency alone (the histogram and the
// status table, as before API codes were counted) and with the API code read
// from the envelope and counted as well; single-threaded and from two loop
// threads on one route. "allocs" is heap allocations per answer: the hot
// path must make none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "framework/metrics/metrics.h"
#include "framework/rest/middleware/prometheus.h"

namespace {

std::atomic<uint64_t> allocations{0};

using namespace std::chrono_literals;

// Makes `call` an answer with an envelope, as a route's is.
void Answer(qel::rest::Call& call) {
  call.response = qel::rest::HttpResponse{qel::rest::http::status::ok, 11};
  call.response.body() =
      R"({"code":200009,"message":"server internal error","friendly_message":"x"})";
  call.took = 1200us;
}

void Report(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

// The figures of the route shared by the threads of one run.
qel::metrics::Histogram latency;
qel::metrics::KeyedCounts<16> statuses;
qel::metrics::RouteMetrics route("GET", "/v1/nodes/current");
qel::metrics::RouteMetrics unmatched("ANY", "unmatched");

void BM_CountByStatus(benchmark::State& state) {
  qel::rest::Call call;
  Answer(call);
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    latency.Observe(call.took);
    statuses.Add(call.response.result_int());
  }
  Report(state, before);
}
BENCHMARK(BM_CountByStatus)->Threads(1)->Threads(2);

void BM_CountByStatusAndApiCode(benchmark::State& state) {
  qel::rest::PrometheusMiddleware unit(unmatched);
  qel::rest::RouteInfo info{&route, nullptr, "/v1/nodes/current"};
  qel::rest::Call call;
  Answer(call);
  call.route = &info;
  const uint64_t before = allocations.load();
  for (auto _ : state) unit.Written(call);
  Report(state, before);
}
BENCHMARK(BM_CountByStatusAndApiCode)->Threads(1)->Threads(2);

void BM_EnvelopeCode(benchmark::State& state) {
  qel::rest::Call call;
  Answer(call);
  for (auto _ : state) benchmark::DoNotOptimize(qel::rest::EnvelopeCode(call.response));
}
BENCHMARK(BM_EnvelopeCode);

}  // namespace

// Counts every heap allocation of the process (the benchmark's own included,
// outside the timed loops). GCC takes the malloc and free under the
// replaced operators for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
