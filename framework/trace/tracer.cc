/*
 * Decides which new traces are sampled and moves finished spans from the threads that record them
 * to an exporter. Record appends to a bounded vector under one mutex; the export thread in Run
 * swaps that vector for an empty one and sends the contents without the mutex, in batches with
 * retries. Install first stops any earlier thread, then builds the exporter and opens the queue
 * before the new thread starts. Shutdown closes the queue, sets a deadline and joins the thread,
 * which leaves only once the queue is empty.
 */
#include "framework/trace/tracer.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/log/process_log.h"
#include "framework/metrics/metrics.h"
#include "framework/trace/exporter.h"

namespace qel::trace {
namespace {

using Clock = std::chrono::steady_clock;

// The sampler keeps a trace whose id's last 63 bits (as OpenTelemetry's
// TraceIdRatioBased reads them) fall below this bound.
uint64_t SampleBound(double ratio) {
  // Written as a negation so that NaN, which fails every comparison, also samples nothing.
  if (!(ratio > 0)) return 0;
  // Above any 63-bit value, so every id passes the strict comparison in SampleNew.
  if (ratio >= 1) return UINT64_MAX;
  // The factor is 2^63: a ratio of 0.25 gives 2^61, which a quarter of the 63-bit values lie
  // below.
  return static_cast<uint64_t>(ratio * 9223372036854775808.0);
}

// The export queue and its thread. One per process, made on first use and
// never destroyed, so a span recorded during the process's exit finds it.
class Tracer {
 public:
  Tracer() {
    metrics::Default().Add(this, [this](std::string& out) { RenderMetrics(out); });
  }

  errors::Error Install(const Options& options);
  void Shutdown();
  bool Flush(std::chrono::milliseconds timeout);
  void Record(const Span& span);
  Stats GetStats();

  // Until Install sets a ratio, every new trace is sampled.
  std::atomic<uint64_t> sample_bound{UINT64_MAX};
  // Lets callers skip the mutex while export is off; `open_` is the check that counts, made under
  // `mu_`.
  std::atomic<bool> recording{false};

 private:
  void Run();
  // Sends `spans` in batches, each with its retries.
  void ExportAll(std::vector<Span>& spans);
  void ExportBatch(std::span<const Span> batch);
  // Waits `pause`, or less when the stop comes; false once stopping.
  bool Pause(std::chrono::milliseconds pause);
  void RenderMetrics(std::string& out) const;

  // Changed only while no export thread runs, so that thread reads it without `mu_`.
  Options options_;
  std::unique_ptr<Exporter> exporter_;
  std::thread thread_;

  // Guards the queue and the stop, flush and busy flags; it is released while a batch is exported.
  std::mutex mu_;
  // Only the export thread waits on this, in Run or in Pause, so notify_one is enough for Record.
  // Flush callers wait on `idle_`.
  std::condition_variable wake_;
  std::condition_variable idle_;
  // Spans recorded and not yet taken by the export thread.
  std::vector<Span> pending_;
  size_t capacity_ = 0;
  // Recorded spans are taken.
  bool open_ = false;
  bool stopping_ = false;
  Clock::time_point stop_deadline_;
  // The same, for exports in flight to read; the far future until the stop.
  std::atomic<Clock::rep> stop_at_{Clock::time_point::max().time_since_epoch().count()};
  // Flush asked the thread to send what is pending now.
  bool flush_asked_ = false;
  // The export thread holds spans it took.
  bool busy_ = false;

  // These counters run on across a new Install. The first three count spans and `failures_` counts
  // tries: a batch of 512 that fails twice and then succeeds adds 2 to `failures_` and 512 to
  // `exported_`.
  std::atomic<uint64_t> exported_{0};
  std::atomic<uint64_t> dropped_full_{0};
  std::atomic<uint64_t> dropped_failed_{0};
  std::atomic<uint64_t> failures_{0};
  // A failure was logged and no success has come since.
  bool failing_ = false;
  // Read only while `failing_` is set, so it needs no starting value. Both belong to the export
  // thread while it runs.
  Clock::time_point last_failure_log_;
};

Tracer& Global() {
  static Tracer* tracer = new Tracer;
  return *tracer;
}

errors::Error Tracer::Install(const Options& options) {
  Shutdown();
  // Stored before the early returns, so the sampling decision follows the settings even when
  // nothing is exported.
  sample_bound.store(SampleBound(options.sampler), std::memory_order_relaxed);
  if (options.disabled || options.endpoint.empty()) return errors::Error();
  errors::Result<std::unique_ptr<Exporter>> made = NewExporter(options);
  if (made.error) return made.error;
  options_ = options;
  // At least 1, or the clamp below would get an upper bound under its lower one. With a queue of
  // 100 and batches of 512 the batch becomes 100; otherwise the queue would fill up and drop spans
  // without ever reaching a full batch.
  options_.queue_spans = std::max<size_t>(options_.queue_spans, 1);
  options_.batch_spans = std::clamp<size_t>(options_.batch_spans, 1, options_.queue_spans);
  exporter_ = std::move(made.value);
  {
    std::lock_guard<std::mutex> lock(mu_);
    capacity_ = options_.queue_spans;
    // Both buffers of the hand-over keep this capacity: recording never
    // allocates.
    pending_.reserve(capacity_);
    open_ = true;
    stopping_ = false;
    stop_at_.store(Clock::time_point::max().time_since_epoch().count());
    flush_asked_ = false;
    failing_ = false;
  }
  // Started after the block above, since Run reads `capacity_` before it takes the lock.
  thread_ = std::thread([this] { Run(); });
  recording.store(true, std::memory_order_release);
  return errors::Error();
}

void Tracer::Shutdown() {
  recording.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // From here the queue can only shrink, which lets Run reach its exit. A span that arrives
    // later is discarded without being counted.
    open_ = false;
    // No thread runs before the first Install, after a Shutdown, or when export is off.
    if (!thread_.joinable()) return;
    stopping_ = true;
    stop_deadline_ = Clock::now() + options_.shutdown_timeout;
    // An export already under way sees the new limit through this atomic, without taking `mu_`.
    stop_at_.store(stop_deadline_.time_since_epoch().count());
  }
  wake_.notify_all();
  thread_.join();
  // Only after the join, because the thread uses the exporter until it ends.
  exporter_.reset();
}

bool Tracer::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!thread_.joinable()) return true;
  flush_asked_ = true;
  wake_.notify_all();
  return idle_.wait_for(lock, timeout, [this] { return pending_.empty() && !busy_; });
}

void Tracer::Record(const Span& span) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!open_) return;
  if (pending_.size() >= capacity_) {
    lock.unlock();
    dropped_full_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  pending_.push_back(span);
  // The thread sleeps until a batch is full or its delay has passed.
  const bool full = pending_.size() == options_.batch_spans;
  lock.unlock();
  // Only the span that brings the queue to exactly one batch wakes the thread; later ones would be
  // needless wake-ups, as Run checks the size again before it sleeps.
  if (full) wake_.notify_one();
}

void Tracer::Run() {
  pthread_setname_np(pthread_self(), "trace-export");
  std::vector<Span> taken;
  taken.reserve(capacity_);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The result is ignored: after a timeout a partial batch goes out as well.
    wake_.wait_for(lock, options_.batch_delay, [this] {
      return stopping_ || flush_asked_ || pending_.size() >= options_.batch_spans;
    });
    // Cleared before the spans are taken, so a Flush that comes during the export sets it again
    // and the next wait returns at once.
    flush_asked_ = false;
    if (pending_.empty()) {
      idle_.notify_all();
      // Tested only with an empty queue, so a stop first sends what is left.
      if (stopping_) break;
      continue;
    }
    // Swapping hands over the spans without copying them and gives Record the empty buffer. Up to
    // `queue_spans` new spans can queue while as many are being sent.
    taken.swap(pending_);
    busy_ = true;
    lock.unlock();
    ExportAll(taken);
    taken.clear();
    lock.lock();
    busy_ = false;
    if (pending_.empty()) idle_.notify_all();
  }
}

void Tracer::ExportAll(std::vector<Span>& spans) {
  // With batches of 512, 1200 spans go out as 512, 512 and 176.
  for (size_t i = 0; i < spans.size(); i += options_.batch_spans) {
    const size_t n = std::min(options_.batch_spans, spans.size() - i);
    ExportBatch(std::span<const Span>(spans.data() + i, n));
  }
}

bool Tracer::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(mu_);
  wake_.wait_for(lock, pause, [this] { return stopping_; });
  return !stopping_;
}

void Tracer::ExportBatch(std::span<const Span> batch) {
  const Clock::time_point first = Clock::now();
  std::chrono::milliseconds backoff = options_.retry_initial;
  for (;;) {
    // Each try gets a fresh time limit, cut short by the stop through `stop_at_`.
    const Deadline deadline(Clock::now() + options_.export_timeout, &stop_at_);
    Exporter::Outcome out;
    if (!deadline.Passed()) {
      out = exporter_->Export(batch, deadline);
    } else {
      out.error = "no time left before the stop";
    }
    if (out.ok) {
      exported_.fetch_add(batch.size(), std::memory_order_relaxed);
      if (failing_) {
        failing_ = false;
        log::Info("trace export recovered", {{"batcher", options_.batcher}});
      }
      return;
    }
    failures_.fetch_add(1, std::memory_order_relaxed);
    // One line when the collector starts failing, then one a minute.
    const Clock::time_point now = Clock::now();
    if (!failing_ || now - last_failure_log_ >= std::chrono::minutes(1)) {
      failing_ = true;
      last_failure_log_ = now;
      log::Warn(
          "trace export failed",
          {{"batcher", options_.batcher}, {"endpoint", options_.endpoint}, {"error", out.error}});
    }
    // The coming pause counts towards the limit. With the defaults and tries that fail at once,
    // the pauses are 200, 400, 800, 1600 and 3200 ms, then 5000 each; the tenth try, at 26.2 s, is
    // the last, since 26.2 + 5 exceeds 30.
    bool again = out.retryable && now - first + backoff <= options_.retry_elapsed;
    if (again) {
      std::lock_guard<std::mutex> lock(mu_);
      // While stopping, tries go on only while the stop's bound allows.
      if (stopping_ && now + backoff >= stop_deadline_) again = false;
    }
    // A pause cut short by the stop does not end the tries by itself; the batch is dropped only if
    // the stop's deadline has passed too.
    if (!again || (!Pause(backoff) && Deadline(Clock::time_point::max(), &stop_at_).Passed())) {
      dropped_failed_.fetch_add(batch.size(), std::memory_order_relaxed);
      return;
    }
    backoff = std::min(backoff * 2, options_.retry_max);
  }
}

Stats Tracer::GetStats() {
  Stats s;
  s.exported = exported_.load(std::memory_order_relaxed);
  s.dropped_queue_full = dropped_full_.load(std::memory_order_relaxed);
  s.dropped_export_failed = dropped_failed_.load(std::memory_order_relaxed);
  s.export_failures = failures_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mu_);
  // Spans the export thread has taken but not finished appear neither here nor in the counters.
  s.queued = pending_.size();
  return s;
}

void Tracer::RenderMetrics(std::string& out) const {
  // GetStats locks `mu_`, so it is not const.
  auto& self = const_cast<Tracer&>(*this);
  const Stats s = self.GetStats();
  // The iterator refers to the string and not to a position in it, so it stays valid while the
  // headers are appended between its uses.
  auto it = std::back_inserter(out);
  metrics::AppendHeader(out, "qel_trace_spans_exported_total", "counter",
                        "Spans the collector took.");
  fmt::format_to(it, "qel_trace_spans_exported_total {}\n", s.exported);
  metrics::AppendHeader(out, "qel_trace_spans_dropped_total", "counter",
                        "Spans not exported: the export queue was full, or the collector "
                        "refused or did not answer within the retries.");
  fmt::format_to(it, "qel_trace_spans_dropped_total{{reason=\"queue_full\"}} {}\n",
                 s.dropped_queue_full);
  fmt::format_to(it, "qel_trace_spans_dropped_total{{reason=\"export_failed\"}} {}\n",
                 s.dropped_export_failed);
  metrics::AppendHeader(out, "qel_trace_export_failures_total", "counter",
                        "Export requests that failed, each try counted.");
  fmt::format_to(it, "qel_trace_export_failures_total {}\n", s.export_failures);
  metrics::AppendHeader(out, "qel_trace_queue_spans", "gauge", "Spans waiting for export.");
  fmt::format_to(it, "qel_trace_queue_spans {}\n", s.queued);
}

}  // namespace

errors::Error Install(const Options& options) { return Global().Install(options); }
void Shutdown() { Global().Shutdown(); }
bool Flush(std::chrono::milliseconds timeout) { return Global().Flush(timeout); }

bool Recording() { return Global().recording.load(std::memory_order_acquire); }

bool SampleNew(const TraceId& id) {
  uint64_t low = 0;
  // Reads bytes 8 to 15 as a big-endian number; the shift below drops its lowest bit, leaving 0 to
  // 2^63 - 1. A bound of 0 therefore keeps nothing.
  for (size_t i = 8; i < 16; ++i) low = low << 8 | id[i];
  return (low >> 1) < Global().sample_bound.load(std::memory_order_relaxed);
}

Context StartRoot(const Context& ctx) {
  const TraceId id = NewTraceId();
  char hex[32];
  ToHex(id.data(), id.size(), hex);
  // The buffer has no room for a terminator, hence the explicit length.
  return ctx.WithTrace(std::string_view(hex, 32), {}, SampleNew(id) ? 1 : 0);
}

void Record(const Span& span) {
  Tracer& t = Global();
  // A cheap test without the lock; a span that slips past it during a stop is turned away by
  // `open_`.
  if (t.recording.load(std::memory_order_relaxed)) t.Record(span);
}

Stats GetStats() { return Global().GetStats(); }

}  // namespace qel::trace
