/*
 * Drives an Asio context and a gRPC completion queue in turn from one thread. Started links an
 * operation into an intrusive list; Finish unlinks it when its tag comes back, then calls
 * Complete. That list and its count tell Run whether to block on the queue or on Asio, and tell
 * TakeBackAll what to cancel. Nothing locks the list.
 */
#include "framework/loop/loop.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace qel::loop {

namespace {

// How long an idle loop with calls out waits on its queue at a time: the
// first wait, and the longest after doubling while nothing comes.
constexpr std::chrono::microseconds kMinQueueWait{50};
constexpr std::chrono::microseconds kMaxQueueWait{500};

thread_local EventLoop* t_current = nullptr;

std::atomic<size_t> g_loops_made{0};

// Marks the calling thread as running `loop` for the guard's life.
class CurrentGuard {
 public:
  // Keeps the previous loop so that the destructor restores it even when a handler's exception
  // leaves Run.
  explicit CurrentGuard(EventLoop* loop) : previous_(t_current) { t_current = loop; }
  ~CurrentGuard() { t_current = previous_; }
  CurrentGuard(const CurrentGuard&) = delete;
  CurrentGuard& operator=(const CurrentGuard&) = delete;

 private:
  EventLoop* previous_;
};

}  // namespace

void UseQueueOwnPolling() { ::setenv("GRPC_POLL_STRATEGY", "poll", /*overwrite=*/0); }

EventLoop::EventLoop() : index_(g_loops_made.fetch_add(1, std::memory_order_relaxed)) {}

// TakeBackAll must come first: it empties the list while the queue still delivers tags. gRPC then
// wants the queue shut down and drained until Next returns false before it is destroyed.
EventLoop::~EventLoop() {
  if (!queue_) return;
  TakeBackAll();
  queue_->Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue_->Next(&tag, &ok)) Finish(tag, ok);
}

EventLoop* EventLoop::Current() { return t_current; }

bool EventLoop::Runs(const boost::asio::any_io_executor& executor) const {
  const boost::asio::execution_context& context =
      boost::asio::query(executor, boost::asio::execution::context);
  return &context == static_cast<const boost::asio::execution_context*>(&io_);
}

grpc::CompletionQueue* EventLoop::Queue() {
  if (!queue_) queue_ = std::make_unique<grpc::CompletionQueue>();
  return queue_.get();
}

// Links `op` at the head without allocating, so `op` must stay at its address until Finish.
void EventLoop::Started(Completion* op) {
  op->prev_ = nullptr;
  op->next_ = out_;
  if (out_ != nullptr) out_->prev_ = op;
  out_ = op;
  ++out_count_;
}

// Unlinks before calling Complete, which may therefore destroy `op` or start it again.
void EventLoop::Finish(void* tag, bool ok) {
  auto* op = static_cast<Completion*>(tag);
  if (op->prev_ != nullptr) op->prev_->next_ = op->next_;
  if (op->next_ != nullptr) op->next_->prev_ = op->prev_;
  if (out_ == op) out_ = op->next_;
  op->prev_ = op->next_ = nullptr;
  --out_count_;
  op->Complete(ok);
}

size_t EventLoop::TakeReady() {
  // Also keeps a loop without a queue from dereferencing null.
  if (out_count_ == 0) return 0;
  size_t n = 0;
  void* tag = nullptr;
  bool ok = false;
  while (queue_->AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC)) ==
         grpc::CompletionQueue::GOT_EVENT) {
    Finish(tag, ok);
    ++n;
  }
  return n;
}

bool EventLoop::TakeOne(std::chrono::microseconds wait) {
  void* tag = nullptr;
  bool ok = false;
  if (queue_->AsyncNext(&tag, &ok, std::chrono::system_clock::now() + wait) !=
      grpc::CompletionQueue::GOT_EVENT) {
    return false;
  }
  Finish(tag, ok);
  return true;
}

void EventLoop::TakeBackAll() {
  // Reads next_ after Cancel returns, so Cancel must not destroy or unlink the operation.
  for (Completion* op = out_; op != nullptr; op = op->next_) op->Cancel();
  void* tag = nullptr;
  bool ok = false;
  // A cancelled call always comes back, promptly.
  while (out_count_ > 0 && queue_->Next(&tag, &ok)) Finish(tag, ok);
}

void EventLoop::Run() {
  CurrentGuard current(this);
  std::chrono::microseconds wait = kMinQueueWait;
  while (!io_.stopped()) {
    size_t ran = io_.poll();
    ran += TakeReady();
    if (ran != 0) {
      wait = kMinQueueWait;
      continue;
    }
    // poll stops the context when it runs out of work.
    if (io_.stopped()) break;
    if (out_count_ == 0) {
      // Nothing can arrive on the queue until a handler starts a call.
      io_.run_one();
    } else if (TakeOne(wait)) {
      wait = kMinQueueWait;
    } else {
      // Successive empty waits last 50, 100, 200, 400 and then 500 µs.
      wait = std::min(wait * 2, kMaxQueueWait);
    }
  }
  if (out_count_ > 0) TakeBackAll();
}

}  // namespace qel::loop
