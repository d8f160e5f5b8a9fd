// Metrics in the Prometheus text exposition format 0.0.4: counters and
// latency histograms over atomics, with label sets fixed when a family is
// made (route patterns, methods, status codes), and a registry that renders
// every family for a scrape (gauges as values read at that moment).
//
// Updating a metric takes no lock and allocates nothing, from any thread.
// Families are registered at start; Render may run on any thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qel::metrics {

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Latency histogram with fixed buckets from 1 ms to 10 s.
class Histogram {
 public:
  static constexpr std::array<double, 12> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,   0.25,   0.5,   1,    2.5,   10};
  void Observe(std::chrono::nanoseconds d);
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  // Appends the _bucket, _sum and _count lines of `name` with `labels`
  // ("" or `a="b",c="d"`).
  void Render(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_ns_{0};
};

// Appends `value` as a label value, with \ " and newlines escaped.
void AppendLabelValue(std::string& out, std::string_view value);
// Appends the "# HELP" and "# TYPE" lines of a family.
void AppendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help);

// Backend calls by method and gRPC status code, with latency and retries.
// Methods are learnt on first use into a fixed lock-free table (256 methods
// at most; later ones are counted under "other").
class BackendMetrics {
 public:
  BackendMetrics();
  ~BackendMetrics();
  void Observe(std::string_view method, int grpc_code, std::chrono::nanoseconds took);
  void Retry(std::string_view method);
  void Render(std::string& out) const;

 private:
  struct Method;
  Method& Find(std::string_view method);
  static constexpr size_t kSlots = 256;
  std::array<std::atomic<Method*>, kSlots> slots_{};
  std::unique_ptr<Method> other_;
};

// Requests of one route (method and pattern) by status code, with their
// latency. Status codes are learnt on first use into a fixed table (16 at
// most; later ones are counted under "other").
class RouteMetrics {
 public:
  RouteMetrics(std::string method, std::string route);
  void Observe(int status, std::chrono::nanoseconds took);
  // Requests so far, whatever their status.
  uint64_t Count() const { return latency_.Count(); }
  // Appends this route's lines of qel_http_requests_total and of
  // qel_http_request_duration_seconds (headers are the caller's).
  void RenderCounts(std::string& out) const;
  void RenderLatency(std::string& out) const;

 private:
  static constexpr size_t kStatuses = 16;
  std::string labels_;  // method="GET",route="/v1/x/:id"
  std::array<std::atomic<int>, kStatuses> statuses_{};
  std::array<Counter, kStatuses> counts_;
  Counter other_;
  Histogram latency_;
};

// The process-wide families (backend calls, shed and broken requests) and
// the registered renderers of the others.
class Registry {
 public:
  // Adds a renderer whose text is appended to every scrape; `owner` removes
  // it again with Remove.
  void Add(const void* owner, std::function<void(std::string&)> render);
  void Remove(const void* owner);
  // The whole exposition text.
  std::string Render() const;

  BackendMetrics backend;
  Counter shed;
  Counter broken;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<const void*, std::function<void(std::string&)>>> renderers_;
};

Registry& Default();

// Content-Type of the exposition text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Figures of this process read from /proc.
struct ProcessFigures {
  double cpu_seconds = 0;
  int64_t resident_bytes = 0;
  int64_t open_fds = 0;
  int64_t threads = 0;
  double start_time_seconds = 0;
};
ProcessFigures ReadProcess();

}  // namespace qel::metrics
