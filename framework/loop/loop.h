// An event loop thread's two queues: the Asio loop its sockets, timers and
// coroutines run on, and a gRPC completion queue for the backend calls those
// coroutines start. The thread that sends a call also takes its answer, so a
// request that makes one backend call runs on one thread from read to write,
// with no hand-over between threads.
//
// gRPC's completion queue offers no descriptor the Asio loop could wait on,
// and gRPC reads its connections only while some thread polls a queue. So
// Run alternates: the loop's ready handlers, then whatever the queue holds,
// without waiting. When both are idle it waits on the queue while calls are
// out, for a short while (loop.cc: 50 µs, doubling up to 500 µs while nothing
// comes, which bounds how late a socket event or a post from another thread
// is seen; but a thread that polls gRPC's descriptors waits in whole
// milliseconds, rounded up, so a socket event can be seen 1 to 2 ms late:
// loop_wake_bench measures it), and otherwise on the Asio loop alone, as long
// as it takes: an idle loop does not wake.
//
// Everything but Stop and io() belongs to the loop's own thread.
//
// gRPC's default poller (epoll1) keeps every connection in one epoll set
// that any thread polling any queue serves: a loop waiting on its queue reads
// and parses the answers of connections other loops use, then wakes those
// loops to take them. Its "poll" engine polls, for a queue, the connections
// of the calls started on it, so with a backend connection per loop
// (client_grpc's lanes) a loop reads its own connection only; paired runs
// gave about 6 % less CPU per request at 64 connections.
#pragma once

#include <grpcpp/completion_queue.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace qel::loop {

// Makes gRPC use its "poll" engine unless GRPC_POLL_STRATEGY already names
// one. Call at the start of main, before anything starts gRPC.
void UseQueueOwnPolling();

// An operation out on a loop's completion queue (a backend call), whose tag
// is the operation itself.
class Completion {
 public:
  virtual ~Completion() = default;
  // gRPC gave the tag back; `ok` as gRPC reports it. Runs on the loop's
  // thread, outside the Asio loop's handlers: post to the loop to resume
  // anything.
  virtual void Complete(bool ok) = 0;
  // Asks gRPC to end the operation soon (it still comes back through
  // Complete). Called when the loop ends with the operation out.
  virtual void Cancel() = 0;

  // The tag to give gRPC when starting the operation.
  void* Tag() { return static_cast<Completion*>(this); }

 private:
  friend class EventLoop;
  Completion* prev_ = nullptr;
  Completion* next_ = nullptr;
};

class EventLoop {
 public:
  EventLoop();
  // Any operation still out is cancelled and taken back first.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type get_executor() { return io_.get_executor(); }

  // The loop whose Run the calling thread is in, or null.
  static EventLoop* Current();
  // The loop's number in the order loops were made in this process, from 0:
  // loops made together (a server's) have consecutive numbers.
  size_t index() const { return index_; }
  // Whether `executor` runs its handlers on this loop.
  bool Runs(const boost::asio::any_io_executor& executor) const;

  // Runs the loop on the calling thread until the Asio loop is stopped or
  // out of work, as io_context::run does; then cancels the operations still
  // out and takes each back before returning. An exception a handler throws
  // leaves Run; calling it again continues.
  void Run();
  // Stops the Asio loop; Run returns soon after. Safe from any thread.
  void Stop() { io_.stop(); }

  // The queue to start an operation on, from this loop's thread only; made
  // on first use, so a loop that never calls the backend has none.
  grpc::CompletionQueue* Queue();
  // Counts `op` as out on Queue() until its tag comes back.
  void Started(Completion* op);

 private:
  // Takes every tag the queue holds now; returns how many.
  size_t TakeReady();
  // Waits at most `wait` for one tag; returns whether one came.
  bool TakeOne(std::chrono::microseconds wait);
  void Finish(void* tag, bool ok);
  // Cancels what is out and waits for each to come back.
  void TakeBackAll();

  // Declared first so it is destroyed after the handlers the Asio loop still
  // holds (which may own finished calls).
  std::unique_ptr<grpc::CompletionQueue> queue_;
  boost::asio::io_context io_{1};
  const size_t index_;
  Completion* out_ = nullptr;
  size_t out_count_ = 0;
};

}  // namespace qel::loop
