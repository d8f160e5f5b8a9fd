// The per-request context: deadline, cancellation, the trace (ids, sampled
// flag, tracestate) and an optional language. Every backend call takes the
// context of the request it serves.
//
// A Context is a small value; copies share one cancellation state, which may
// be set, read and watched from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

class Context {
  struct CancelState;

 public:
  using Clock = std::chrono::steady_clock;

  // An empty context: no deadline, no language, never cancelled.
  static Context Background() { return Context(); }

  // A copy that ends at `deadline` (or earlier, if this one ends earlier).
  Context WithDeadline(Clock::time_point deadline) const {
    Context c = *this;
    if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
    return c;
  }
  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }
  // A copy that carries `lang` as its language value.
  Context WithLanguage(std::string lang) const {
    Context c = *this;
    c.lang_ = std::move(lang);
    return c;
  }
  // A copy with its own cancellation state, which Cancel() sets.
  Context WithCancel() const {
    Context c = *this;
    c.cancel_ = std::make_shared<CancelState>();
    return c;
  }
  // A copy that carries the request's trace: the trace and span ids as
  // lowercase hex (the span id may be empty: calls made with it are the
  // roots of their trace), the W3C trace flags (bit 0: sampled) and the
  // caller's W3C tracestate, passed on as it came.
  Context WithTrace(std::string_view trace_id, std::string_view span_id, uint8_t flags = 0,
                    std::string_view tracestate = {}) const {
    Context c = *this;
    c.trace_ = std::make_shared<const Trace>(trace_id, span_id, flags, tracestate);
    return c;
  }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  // The language value, if the context carries one.
  const std::optional<std::string>& language() const { return lang_; }
  std::string_view trace_id() const {
    return trace_ ? trace_->ids().substr(0, trace_->split) : std::string_view();
  }
  std::string_view span_id() const {
    return trace_ ? trace_->ids().substr(trace_->split) : std::string_view();
  }
  // The W3C trace flags; bit 0 says the trace is sampled (its spans are kept).
  uint8_t trace_flags() const { return trace_ ? trace_->flags : 0; }
  bool sampled() const { return (trace_flags() & 1) != 0; }
  // The caller's W3C tracestate, empty when none came.
  std::string_view tracestate() const {
    return trace_ ? std::string_view(trace_->tracestate) : std::string_view();
  }

  // Sets the cancellation and runs the watchers registered so far, once.
  void Cancel() const {
    if (!cancel_) return;
    std::lock_guard<std::mutex> lock(cancel_->mu);
    if (cancel_->cancelled.exchange(true)) return;
    for (const auto& watcher : cancel_->watchers) watcher();
  }
  bool Cancelled() const { return cancel_ && cancel_->cancelled.load(std::memory_order_acquire); }

  // Marks that a backend call of this request failed for want of the
  // backend (the server's circuit breaker counts it); needs WithCancel.
  void MarkBackendFailure() const {
    if (cancel_) cancel_->backend_failed.store(true, std::memory_order_relaxed);
  }
  bool BackendFailed() const {
    return cancel_ && cancel_->backend_failed.load(std::memory_order_relaxed);
  }

  // Keeps a watcher registered until it is destroyed; the destructor waits
  // for a run of the watcher that has begun, so what it touches may go
  // right after.
  class CancelWatch {
   public:
    CancelWatch() = default;
    CancelWatch(CancelWatch&& o) noexcept : state_(std::move(o.state_)), it_(o.it_) {}
    CancelWatch& operator=(CancelWatch&& o) noexcept {
      Reset();
      state_ = std::move(o.state_);
      it_ = o.it_;
      return *this;
    }
    ~CancelWatch() { Reset(); }
    void Reset() {
      if (!state_) return;
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->watchers.erase(it_);
      state_.reset();
    }

   private:
    friend class Context;
    std::shared_ptr<CancelState> state_;
    std::list<std::function<void()>>::iterator it_;
  };
  // Runs `watcher` on the thread that cancels, at once when cancelled
  // already; never when the context cannot be cancelled. The watcher must be
  // short and must not cancel or watch this context itself.
  [[nodiscard]] CancelWatch OnCancel(std::function<void()> watcher) const {
    CancelWatch w;
    if (!cancel_) return w;
    std::lock_guard<std::mutex> lock(cancel_->mu);
    if (cancel_->cancelled.load(std::memory_order_relaxed)) {
      watcher();
      return w;
    }
    w.state_ = cancel_;
    w.it_ = cancel_->watchers.insert(cancel_->watchers.end(), std::move(watcher));
    return w;
  }
  // True once the context is cancelled or its deadline has passed.
  bool Done() const { return Cancelled() || (deadline_ && Clock::now() >= *deadline_); }

 private:
  std::optional<Clock::time_point> deadline_;
  std::optional<std::string> lang_;
  struct CancelState {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> backend_failed{false};
    std::mutex mu;
    std::list<std::function<void()>> watchers;
  };

  // A context is copied several times per request: copies share the trace,
  // whose ids are one text (the trace id, then the span id from `split` on),
  // kept inline when they have W3C's sizes (32 and 16 hex digits), as they
  // have in every request.
  struct Trace {
    Trace(std::string_view trace_id, std::string_view span_id, uint8_t trace_flags,
          std::string_view state)
        : split(trace_id.size()), flags(trace_flags), tracestate(state) {
      size = trace_id.size() + span_id.size();
      if (size <= inline_ids.size()) {
        trace_id.copy(inline_ids.data(), trace_id.size());
        span_id.copy(inline_ids.data() + trace_id.size(), span_id.size());
      } else {
        long_ids.append(trace_id).append(span_id);
      }
    }
    std::string_view ids() const {
      return size <= inline_ids.size() ? std::string_view(inline_ids.data(), size)
                                       : std::string_view(long_ids);
    }

    std::array<char, 48> inline_ids;
    std::string long_ids;
    size_t size = 0;
    size_t split = 0;
    uint8_t flags = 0;
    std::string tracestate;
  };

  std::shared_ptr<CancelState> cancel_;
  std::shared_ptr<const Trace> trace_;
};

}  // namespace qel
