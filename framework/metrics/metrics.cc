/*
 * Collects figures on backend calls, HTTP routes and the process, and renders them as Prometheus
 * text. Histograms and the table of backend methods are updated through atomics, so a scrape may
 * catch one observation half recorded. Registry::Render runs the callbacks registered with Add
 * under its mutex, then appends the backend figures, the shed, broken and dropped-line counts, and
 * what ReadProcess finds. Label pairs are escaped when they are built and then travel as finished
 * text, so the renderers insert them unchanged.
 */
#include "framework/metrics/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "framework/log/core.h"

#ifndef QEL_VERSION
// Used when the build defines no version; it ends up in the version label of qel_build_info.
#define QEL_VERSION "dev"
#endif

namespace qel::metrics {
namespace {

// Indexed by the numeric gRPC status code, so the order is fixed: 0 is OK, 14 is UNAVAILABLE.
constexpr const char* kGrpcCodes[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};
constexpr size_t kCodes = std::size(kGrpcCodes);

// With "{}" fmt writes the shortest digits that read back as the same double, so 0.005 stays
// 0.005. No newline is added; callers end the line.
void AppendDouble(std::string& out, double v) { fmt::format_to(std::back_inserter(out), "{}", v); }

// Mixes in one byte at a time, wrapping at 64 bits. The result just picks the slot where Find
// starts probing, so a collision costs extra probes and never merges two methods.
uint64_t Hash(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

// Adds to one bucket; the running totals the format asks for are made in Render. Upper bounds are
// inclusive: a duration equal to kBounds[i] stops at bucket i, and one above the last bound lands
// in the extra bucket at index kBounds.size().
void Histogram::Observe(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration counts as 0 here, since the cast to unsigned would otherwise add a huge
  // number to the sum.
  sum_ns_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)),
                    std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// `labels` is either empty or finished pairs without braces, such as method="a"; `sep` then puts
// the comma before le.
void Histogram::Render(std::string& out, std::string_view name, std::string_view labels) const {
  uint64_t cumulative = 0;
  const std::string_view sep = labels.empty() ? "" : ",";
  for (size_t i = 0; i <= kBounds.size(); ++i) {
    // Buckets holding 2, 3 and 1 are written as 2, 5 and 6.
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"", name, labels, sep);
    if (i < kBounds.size()) {
      AppendDouble(out, kBounds[i]);
    } else {
      out += "+Inf";
    }
    fmt::format_to(std::back_inserter(out), "\"}} {}\n", cumulative);
  }
  // The count is the +Inf bucket, so the two never disagree within a scrape.
  const std::string braces = labels.empty() ? "" : fmt::format("{{{}}}", labels);
  fmt::format_to(std::back_inserter(out), "{}_sum{} ", name, braces);
  // The sum is kept in whole nanoseconds and written in seconds: 1500000000 becomes 1.5.
  AppendDouble(out, static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9);
  fmt::format_to(std::back_inserter(out), "\n{}_count{} {}\n", name, braces, cumulative);
}

// Writes the value with its quotes, escaping backslash, quote and newline, the characters that
// would end or break a label: a"b comes out as "a\"b".
void AppendLabelValue(std::string& out, std::string_view value) {
  out.push_back('"');
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// `labels` must hold at least one pair, because the comma before code is written regardless. An
// absent code is rendered as "other".
void AppendCodeLine(std::string& out, std::string_view name, std::string_view labels,
                    std::optional<int64_t> code, uint64_t count) {
  if (code) {
    fmt::format_to(std::back_inserter(out), "{}{{{},code=\"{}\"}} {}\n", name, labels, *code,
                   count);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{{{},code=\"other\"}} {}\n", name, labels, count);
  }
}

void AppendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The figures of one backend method. Once in a slot it stays at the same address until
// BackendMetrics is destroyed, so the reference Find returns remains usable without a lock.
struct BackendMetrics::Method {
  std::string name;
  std::array<Counter, kCodes> calls;
  Counter retries;
  Histogram latency;
};

BackendMetrics::BackendMetrics() : other_(std::make_unique<Method>()) { other_->name = "other"; }

// Slots own their Method through raw pointers, and empty ones hold null, which delete ignores. No
// other thread may still be recording or rendering.
BackendMetrics::~BackendMetrics() {
  for (auto& slot : slots_) delete slot.load();
}

// Lock-free lookup by linear probing that inserts on a miss. Entries are not removed while the
// table lives, so reaching an empty slot proves the name is not further along. When kSlots other
// names fill the table, new names share other_.
BackendMetrics::Method& BackendMetrics::Find(std::string_view method) {
  size_t i = Hash(method) % kSlots;
  for (size_t probe = 0; probe < kSlots; ++probe, i = (i + 1) % kSlots) {
    Method* m = slots_[i].load(std::memory_order_acquire);
    if (m == nullptr) {
      // First sight of this method: one allocation for the life of the process.
      auto made = std::make_unique<Method>();
      made->name = std::string(method);
      // If another thread fills the slot first, the exchange loads its pointer into `m` and `made`
      // is freed. The name check below then returns that entry if it is the same method, or
      // probing goes on.
      if (slots_[i].compare_exchange_strong(m, made.get(), std::memory_order_acq_rel)) {
        return *made.release();
      }
    }
    if (m->name == method) return *m;
  }
  return *other_;
}

void BackendMetrics::Observe(std::string_view method, int grpc_code,
                             std::chrono::nanoseconds took) {
  Method& m = Find(method);
  // Codes outside the table, negative ones included, count as entry 2, UNKNOWN.
  m.calls[grpc_code >= 0 && static_cast<size_t>(grpc_code) < kCodes ? grpc_code : 2].Add();
  m.latency.Observe(took);
}

void BackendMetrics::Retry(std::string_view method) { Find(method).retries.Add(); }

// Each metric loops over the methods separately, because the format wants the samples of one
// metric together under its header.
void BackendMetrics::Render(std::string& out) const {
  std::vector<const Method*> methods;
  for (const auto& slot : slots_) {
    if (const Method* m = slot.load(std::memory_order_acquire)) methods.push_back(m);
  }
  methods.push_back(other_.get());
  // Slot order depends on the hash and on insertion order; sorting by name gives scrapes a steady
  // order.
  std::sort(methods.begin(), methods.end(),
            [](const Method* a, const Method* b) { return a->name < b->name; });
  AppendHeader(out, "qel_backend_calls_total", "counter",
               "Backend gRPC calls by method and status code.");
  for (const Method* m : methods) {
    for (size_t c = 0; c < kCodes; ++c) {
      // Read once, so the zero test and the printed number agree while other threads keep
      // counting.
      const uint64_t v = m->calls[c].Value();
      if (v == 0) continue;
      out += "qel_backend_calls_total{method=";
      AppendLabelValue(out, m->name);
      fmt::format_to(std::back_inserter(out), ",code=\"{}\"}} {}\n", kGrpcCodes[c], v);
    }
  }
  AppendHeader(out, "qel_backend_call_duration_seconds", "histogram",
               "Latency of backend gRPC calls, retries included.");
  for (const Method* m : methods) {
    if (m->latency.Count() == 0) continue;
    std::string labels = "method=";
    AppendLabelValue(labels, m->name);
    m->latency.Render(out, "qel_backend_call_duration_seconds", labels);
  }
  AppendHeader(out, "qel_backend_retries_total", "counter", "Backend call attempts retried.");
  for (const Method* m : methods) {
    if (m->retries.Value() == 0) continue;
    out += "qel_backend_retries_total{method=";
    AppendLabelValue(out, m->name);
    fmt::format_to(std::back_inserter(out), "}} {}\n", m->retries.Value());
  }
}

// Builds the label text once, for instance method="GET",route="/a", so that rendering need not
// escape it again.
RouteMetrics::RouteMetrics(std::string method, std::string route) {
  labels_ = "method=";
  AppendLabelValue(labels_, method);
  labels_ += ",route=";
  AppendLabelValue(labels_, route);
}

void RouteMetrics::Observe(int status, int64_t api_code, std::chrono::nanoseconds took) {
  latency_.Observe(took);
  statuses_.Add(status);
  api_codes_.Add(api_code);
}

void RouteMetrics::RenderCounts(std::string& out) const {
  statuses_.Render(out, "qel_http_requests_total", labels_);
}

// Writes samples without HELP and TYPE lines, and nothing for a route that has had no requests.
void RouteMetrics::RenderLatency(std::string& out) const {
  if (latency_.Count() == 0) return;
  latency_.Render(out, "qel_http_request_duration_seconds", labels_);
}

void RouteMetrics::RenderApiCodes(std::string& out) const {
  api_codes_.Render(out, "qel_api_answers_total", labels_);
}

// `owner` is just a key for Remove and is never dereferenced. One owner may add several callbacks.
void Registry::Add(const void* owner, std::function<void(std::string&)> render) {
  std::lock_guard<std::mutex> lock(mu_);
  renderers_.emplace_back(owner, std::move(render));
}

// Drops every callback of `owner`. Since Render holds the same mutex while it runs them, none of
// them is running or will run once this returns, and the owner may then be destroyed.
void Registry::Remove(const void* owner) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(renderers_, [owner](const auto& r) { return r.first == owner; });
}

ProcessFigures ReadProcess() {
  ProcessFigures f;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain spaces or ")", so the split
  // starts after the last one. Without a ")", as when the file cannot be read, the figures from
  // this file keep their defaults.
  size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    // Fields after the name start at the state (field 3 of proc(5)).
    auto at = [&](size_t field) { return field - 3 < fields.size() ? fields[field - 3] : "0"; };
    // Fields 14 and 15 are user and system time in clock ticks; field 14 sits at index 11. A
    // missing field reads as "0", which keeps stod from throwing.
    f.cpu_seconds = (std::stod(at(14)) + std::stod(at(15))) / ticks;
    f.threads = std::stoll(at(20));
    // Field 24 counts pages, not bytes.
    f.resident_bytes = std::stoll(at(24)) * ::sysconf(_SC_PAGESIZE);
    std::ifstream uptime_file("/proc/uptime");
    double uptime = 0;
    uptime_file >> uptime;
    const double started_after_boot = std::stod(at(22)) / ticks;
    // Now minus uptime is the boot time. With now 100000, uptime 5000 and a start 4000 seconds
    // after boot, the result is 99000.
    f.start_time_seconds = static_cast<double>(std::time(nullptr)) - uptime + started_after_boot;
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++f.open_fds;
    }
    ::closedir(d);
    --f.open_fds;  // the directory's own descriptor
  }
  return f;
}

std::string Registry::Render() const {
  std::string out;
  out.reserve(16384);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Runs under the mutex, so a callback must not call Add, Remove or Render on this registry: it
    // would deadlock.
    for (const auto& [owner, render] : renderers_) render(out);
  }
  backend.Render(out);
  AppendHeader(out, "qel_http_requests_shed_total", "counter",
               "Requests refused by load shedding.");
  fmt::format_to(std::back_inserter(out), "qel_http_requests_shed_total {}\n", shed.Value());
  AppendHeader(out, "qel_http_requests_broken_total", "counter",
               "Requests refused by an open circuit breaker.");
  fmt::format_to(std::back_inserter(out), "qel_http_requests_broken_total {}\n", broken.Value());
  AppendHeader(out, "qel_log_dropped_lines_total", "counter",
               "Log lines dropped because the log queue was full.");
  fmt::format_to(std::back_inserter(out), "qel_log_dropped_lines_total {}\n", log::DroppedLines());

  const ProcessFigures p = ReadProcess();
  AppendHeader(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent.");
  out += "process_cpu_seconds_total ";
  AppendDouble(out, p.cpu_seconds);
  // The newline added here ends the sample line above, which AppendDouble leaves open.
  AppendHeader(out += "\n", "process_resident_memory_bytes", "gauge", "Resident memory size.");
  fmt::format_to(std::back_inserter(out), "process_resident_memory_bytes {}\n", p.resident_bytes);
  AppendHeader(out, "process_open_fds", "gauge", "Open file descriptors.");
  fmt::format_to(std::back_inserter(out), "process_open_fds {}\n", p.open_fds);
  AppendHeader(out, "process_threads", "gauge", "Threads of the process.");
  fmt::format_to(std::back_inserter(out), "process_threads {}\n", p.threads);
  AppendHeader(out, "process_start_time_seconds", "gauge",
               "Start time of the process since the epoch in seconds.");
  out += "process_start_time_seconds ";
  // The fraction is dropped: time() counts whole seconds, so it would carry no real precision.
  AppendDouble(out, static_cast<double>(static_cast<int64_t>(p.start_time_seconds)));
  AppendHeader(out += "\n", "qel_build_info", "gauge", "Build of the running program.");
  fmt::format_to(std::back_inserter(out), "qel_build_info{{version=\"{}\",compiler=\"{}\"}} 1\n",
                 QEL_VERSION, __VERSION__);
  return out;
}

Registry& Default() {
  static Registry* registry = new Registry();  // used by threads that may outlive statics
  return *registry;
}

}  // namespace qel::metrics
