// The backend ping loop of the service context and its two small pieces of
// arithmetic: the ping text and the tick schedule (pings never overlap; while
// one runs, at most one further tick is held and the rest are dropped).
//
// The functions are pure; the loop runs as one coroutine on a strand, and
// PingTask::Stop may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "framework/utils/grpc/client_grpc/error_parser.h"
#include "pkg/client/cascading/cascading_client.h"

namespace qel::app::svc {

// "ping: " and the time in RFC 3339 at second precision in the local zone,
// ending in its offset ("+08:00") or "Z" in UTC.
std::string PingMessage(std::chrono::system_clock::time_point now);

// Where the ticker stands after a ping that ended at `now`, the next tick
// having been due at `next`.
struct PingSchedule {
  // A tick came while the ping ran: the next ping starts at once.
  bool held = false;
  // The tick after that: ticks that fell during the ping are dropped.
  std::chrono::steady_clock::time_point next;
};
// The longest a ping waits for its answer.
inline constexpr std::chrono::seconds kMaxPingTime{5};

// The deadline of one ping: its period, kMaxPingTime at most. A backend that
// does not answer fails the ping instead of holding the loop, and the stop.
std::chrono::nanoseconds PingDeadline(std::chrono::nanoseconds period);

PingSchedule AfterPing(std::chrono::steady_clock::time_point next,
                       std::chrono::steady_clock::time_point now, std::chrono::nanoseconds period);

using CascadingErrorParser = client_grpc::ErrorParser<::tovra::qel::cascading::ErrorCode>;

// Pings the backend every `period`, first one period from now, until the
// loop's cancellation slot is emitted.
boost::asio::awaitable<void> PingLoop(cascading::CascadingModuleClient client,
                                      CascadingErrorParser parser, std::chrono::nanoseconds period);

// A running ping loop, on a strand of its own so that stopping it from any
// thread is safe.
class PingTask : public std::enable_shared_from_this<PingTask> {
 public:
  static std::shared_ptr<PingTask> Start(const boost::asio::any_io_executor& executor,
                                         cascading::CascadingModuleClient client,
                                         CascadingErrorParser parser,
                                         std::chrono::nanoseconds period);

  // Ends the loop: at once while it waits for a tick, else as soon as the
  // running ping is over (a ping is never cut off). The event loop can then
  // be torn down without a backend call still pointing into it.
  void Stop();
  // Stop, then wait on the caller's executor until the loop has ended (the
  // running ping, if any, ends by its deadline).
  boost::asio::awaitable<void> StopAndWait();

 private:
  explicit PingTask(boost::asio::strand<boost::asio::any_io_executor> strand)
      : strand_(std::move(strand)) {}

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::cancellation_signal stop_;
  std::atomic<bool> done_{false};
};

}  // namespace qel::app::svc
