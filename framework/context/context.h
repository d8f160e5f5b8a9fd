// The per-request context: deadline, cancellation, trace ids and an optional
// language. Every backend call takes the context of the request it serves.
//
// A Context is a small value; copies share one cancellation flag, which may be
// set and read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qel {

class Context {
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
  // A copy with its own cancellation flag, which Cancel() sets.
  Context WithCancel() const {
    Context c = *this;
    c.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    return c;
  }
  Context WithTrace(std::string trace_id, std::string span_id) const {
    Context c = *this;
    c.trace_id_ = std::move(trace_id);
    c.span_id_ = std::move(span_id);
    return c;
  }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  // The language value, if the context carries one.
  const std::optional<std::string>& language() const { return lang_; }
  const std::string& trace_id() const { return trace_id_; }
  const std::string& span_id() const { return span_id_; }

  void Cancel() const {
    if (cancelled_) cancelled_->store(true, std::memory_order_relaxed);
  }
  bool Cancelled() const { return cancelled_ && cancelled_->load(std::memory_order_relaxed); }
  // True once the context is cancelled or its deadline has passed.
  bool Done() const { return Cancelled() || (deadline_ && Clock::now() >= *deadline_); }

 private:
  std::optional<Clock::time_point> deadline_;
  std::optional<std::string> lang_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::string trace_id_;
  std::string span_id_;
};

}  // namespace qel
