#include "framework/loop/loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace qel::loop {

namespace {

using Reactor = boost::asio::detail::reactor;
static_assert(std::is_same_v<Reactor, boost::asio::detail::epoll_reactor>,
              "the reactor watch needs Asio's epoll reactor");

// Asio keeps its reactor's epoll descriptor private, with no accessor. An
// explicit instantiation may name a private member, which is how this one
// reads it (and it stops compiling if the member goes away).
int Reactor::*ReactorFdMember();
template <int Reactor::*M>
struct ReactorFdOf {
  friend int Reactor::*ReactorFdMember() { return M; }
};
template struct ReactorFdOf<&Reactor::epoll_fd_>;

// How long an idle loop with calls out waits on its queue at a time: the
// first wait, and the longest after doubling while nothing comes.
constexpr std::chrono::microseconds kMinQueueWait{50};
constexpr std::chrono::microseconds kMaxQueueWait{500};

thread_local EventLoop* t_current = nullptr;

// Marks the calling thread as running `loop` for the guard's life.
class CurrentGuard {
 public:
  explicit CurrentGuard(EventLoop* loop) : previous_(t_current) { t_current = loop; }
  ~CurrentGuard() { t_current = previous_; }
  CurrentGuard(const CurrentGuard&) = delete;
  CurrentGuard& operator=(const CurrentGuard&) = delete;

 private:
  EventLoop* previous_;
};

}  // namespace

// One thread for all loops, waiting on an epoll set of their reactors'
// descriptors (an epoll descriptor is readable while it has events ready).
// A loop arms its entry, one-shot, before it waits on its queue; when the
// reactor then has work, the watcher sets the loop's alarm to the past,
// which ends the queue wait at once. A loop that finished its wait first
// disarms the entry, so a busy loop's sockets never wake the watcher.
class ReactorWatch {
 public:
  // Made on first use and never destroyed: its thread lives as long as the
  // process.
  static ReactorWatch& Get() {
    static ReactorWatch* watch = new ReactorWatch;
    return *watch;
  }

  void Add(EventLoop* loop) {
    std::lock_guard<std::mutex> lock(mu_);
    epoll_event event{};
    event.events = EPOLLONESHOT;  // disarmed until the loop waits
    event.data.ptr = loop;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, loop->reactor_fd_, &event) != 0) return;
    loops_.push_back(loop);
  }

  // After Remove the watcher no longer touches `loop`.
  void Remove(EventLoop* loop) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(loops_.begin(), loops_.end(), loop);
    if (it == loops_.end()) return;
    loops_.erase(it);
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, loop->reactor_fd_, nullptr);
  }

  void Arm(EventLoop* loop) { Modify(loop, EPOLLIN | EPOLLONESHOT); }
  void Disarm(EventLoop* loop) { Modify(loop, EPOLLONESHOT); }

 private:
  ReactorWatch() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_fd_ < 0) {
      std::perror("epoll_create1");
      std::abort();
    }
    std::thread([this] { Watch(); }).detach();
  }

  void Modify(EventLoop* loop, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = loop;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, loop->reactor_fd_, &event);
  }

  void Watch() {
    pthread_setname_np(pthread_self(), "reactor-watch");
    epoll_event events[16];
    while (true) {
      const int n = epoll_wait(epoll_fd_, events, 16, -1);
      if (n <= 0) continue;  // EINTR
      std::lock_guard<std::mutex> lock(mu_);
      for (int i = 0; i < n; ++i) {
        auto* loop = static_cast<EventLoop*>(events[i].data.ptr);
        // Removed since epoll_wait returned: possibly freed.
        if (std::find(loops_.begin(), loops_.end(), loop) == loops_.end()) continue;
        loop->watch_armed_.store(false, std::memory_order_relaxed);
        if (!loop->in_queue_wait_.load(std::memory_order_acquire)) continue;
        if (loop->wake_set_.exchange(true, std::memory_order_acq_rel)) continue;
        loop->wake_->Set(loop->queue_.get(), gpr_time_0(GPR_CLOCK_MONOTONIC), loop->WakeTag());
      }
    }
  }

  const int epoll_fd_;
  std::mutex mu_;
  // The loops watched; a loop is looked up before it is touched.
  std::vector<EventLoop*> loops_;
};

EventLoop::EventLoop() = default;

EventLoop::~EventLoop() {
  if (!queue_) return;
  ReactorWatch::Get().Remove(this);
  TakeBackAll();
  // A set alarm comes back cancelled, or fired, before the queue's end.
  wake_.reset();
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
  if (!queue_) {
    queue_ = std::make_unique<grpc::CompletionQueue>();
    wake_ = std::make_unique<grpc::Alarm>();
    reactor_fd_ = boost::asio::use_service<Reactor>(io_).*ReactorFdMember();
    ReactorWatch::Get().Add(this);
  }
  return queue_.get();
}

void EventLoop::Started(Completion* op) {
  op->prev_ = nullptr;
  op->next_ = out_;
  if (out_ != nullptr) out_->prev_ = op;
  out_ = op;
  ++out_count_;
}

void EventLoop::Finish(void* tag, bool ok) {
  if (tag == WakeTag()) {
    wake_set_.store(false, std::memory_order_release);
    return;
  }
  auto* op = static_cast<Completion*>(tag);
  if (op->prev_ != nullptr) op->prev_->next_ = op->next_;
  if (op->next_ != nullptr) op->next_->prev_ = op->prev_;
  if (out_ == op) out_ = op->next_;
  op->prev_ = op->next_ = nullptr;
  --out_count_;
  op->Complete(ok);
}

size_t EventLoop::TakeReady() {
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

bool EventLoop::TakeOneWatched(std::chrono::microseconds wait) {
  ReactorWatch& watch = ReactorWatch::Get();
  in_queue_wait_.store(true, std::memory_order_release);
  watch_armed_.store(true, std::memory_order_relaxed);
  watch.Arm(this);
  const bool got = TakeOne(wait);
  in_queue_wait_.store(false, std::memory_order_release);
  if (watch_armed_.exchange(false, std::memory_order_relaxed)) watch.Disarm(this);
  return got;
}

void EventLoop::TakeBackAll() {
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
    if (io_.stopped()) break;
    if (out_count_ == 0) {
      // Nothing can arrive on the queue until a handler starts a call.
      io_.run_one();
    } else {
      // The first, short wait goes unwatched: it bounds how late a socket
      // event is seen to 50 µs, and most answers come within it, so the
      // watch's two system calls are spent on longer waits only.
      const bool got = wait > kMinQueueWait ? TakeOneWatched(wait) : TakeOne(wait);
      wait = got ? kMinQueueWait : std::min(wait * 2, kMaxQueueWait);
    }
  }
  if (out_count_ > 0) TakeBackAll();
}

}  // namespace qel::loop
