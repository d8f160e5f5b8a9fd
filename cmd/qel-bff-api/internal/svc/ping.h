// The backend ping loop of the service context and its two small pieces of
// arithmetic: the ping text and the tick schedule (pings never overlap; while
// one runs, at most one further tick is held and the rest are dropped).
//
// The functions are pure; the loop runs as one coroutine on its executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "cmd/qel-bff-api/internal/svc/service_context.h"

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
PingSchedule AfterPing(std::chrono::steady_clock::time_point next,
                       std::chrono::steady_clock::time_point now, std::chrono::nanoseconds period);

// Pings the backend every `period`, first one period from now, forever.
boost::asio::awaitable<void> PingLoop(cascading::CascadingModuleClient client,
                                      CascadingErrorParser parser, std::chrono::nanoseconds period);

}  // namespace qel::app::svc
