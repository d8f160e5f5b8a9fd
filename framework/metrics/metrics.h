// Metrics in the Prometheus text exposition format 0.0.4: counters and
// latency histograms over atomics, with label sets fixed when a family is
// made (route patterns, methods, status codes), and a registry that renders
// every family for a scrape (gauges as values read at that moment).
//
// Updating a metric takes no lock and allocates nothing, from any thread.
// Families are registered at start; Render may run on any thread at any time.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// Appends `<name>{<labels>,code="<code>"} <count>` and a newline; code
// "other" when absent.
void AppendCodeLine(std::string& out, std::string_view name, std::string_view labels,
                    std::optional<int64_t> code, uint64_t count);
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

// Counts by an integer key (a status or an API code) learnt on first use
// into a fixed table of kSlots keys; later keys count under "other". Adding
// takes no lock and allocates nothing.
template <size_t kSlots>
class KeyedCounts {
 public:
  KeyedCounts() {
    for (std::atomic<int64_t>& key : keys_) key.store(kUnset, std::memory_order_relaxed);
  }
  void Add(int64_t key) {
    for (size_t i = 0; i < kSlots; ++i) {
      int64_t seen = keys_[i].load(std::memory_order_acquire);
      if (seen == kUnset &&
          keys_[i].compare_exchange_strong(seen, key, std::memory_order_acq_rel)) {
        seen = key;
      }
      if (seen == key) {
        counts_[i].Add();
        return;
      }
    }
    other_.Add();
  }
  // Appends one line `<name>{<labels>,code="<key>"} <count>` per key, keys
  // ascending, then the "other" line when it counted any.
  void Render(std::string& out, std::string_view name, std::string_view labels) const {
    std::array<std::pair<int64_t, uint64_t>, kSlots> rows;
    size_t n = 0;
    for (size_t i = 0; i < kSlots; ++i) {
      const int64_t key = keys_[i].load(std::memory_order_acquire);
      if (key != kUnset) rows[n++] = {key, counts_[i].Value()};
    }
    std::sort(rows.begin(), rows.begin() + n);
    // A key learnt an instant before its first count shows 0 once.
    for (size_t i = 0; i < n; ++i) AppendCodeLine(out, name, labels, rows[i].first, rows[i].second);
    if (other_.Value() != 0) AppendCodeLine(out, name, labels, std::nullopt, other_.Value());
  }

 private:
  // No status nor API code takes this value.
  static constexpr int64_t kUnset = INT64_MIN;
  std::array<std::atomic<int64_t>, kSlots> keys_;
  std::array<Counter, kSlots> counts_;
  Counter other_;
};

// Requests of one route (method and pattern) by status code and by API code,
// with their latency. Up to 16 status codes and 32 API codes are learnt
// (KeyedCounts); later ones are counted under "other".
class RouteMetrics {
 public:
  RouteMetrics(std::string method, std::string route);
  // One answer: its HTTP status, its API code (the envelope's `code`, or the
  // status of an answer that is no envelope) and the time it took.
  void Observe(int status, int64_t api_code, std::chrono::nanoseconds took);
  // Requests so far, whatever their status.
  uint64_t Count() const { return latency_.Count(); }
  // Appends this route's lines of qel_http_requests_total, of
  // qel_http_request_duration_seconds and of qel_api_answers_total (headers
  // are the caller's).
  void RenderCounts(std::string& out) const;
  void RenderLatency(std::string& out) const;
  void RenderApiCodes(std::string& out) const;

 private:
  std::string labels_;  // method="GET",route="/v1/x/:id"
  KeyedCounts<16> statuses_;
  KeyedCounts<32> api_codes_;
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
