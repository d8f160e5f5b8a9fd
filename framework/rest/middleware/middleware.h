// The server's request pipeline: each switch of the Middlewares block is one
// unit (a Middleware) with one job. A unit looks at the request on its way in
// (Enter), lets it go on to the next unit or answers it itself, and looks at
// the answer on its way out (Leave), and at the answer written (Written).
//
// The units are plain objects built once at start (see chain.h for the
// order); a request is a Call on the connection's coroutine frame, passed by
// reference from unit to unit, so a request costs no allocation and one
// virtual call per phase of each unit that is switched on and has that phase.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/context/context.h"

namespace qel::metrics {
class RouteMetrics;
}

namespace qel::rest {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

class Breaker;

// A plain-text answer, as the server's own refusals and errors are.
HttpResponse Plain(http::status status, unsigned version, std::string body);

// What a route carries for the units: its figures, its breaker, its pattern.
struct RouteInfo {
  metrics::RouteMetrics* metrics = nullptr;
  Breaker* breaker = nullptr;
  std::string pattern;
};

// Counts the statistics line reads (and starts again) each period.
struct Counters {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> shed{0};
  std::atomic<uint64_t> broken{0};
};

// One request on its way through the units.
struct Call {
  enum class Outcome {
    // Not yet answered, or answered by a unit or by the router.
    kNone,
    // The handler answered (call.response).
    kAnswered,
    // The handler threw (call.failure); no answer unless a unit gives one.
    kFailed,
    // The deadline answered before the handler.
    kTimedOut,
  };

  // The request while it goes in; null once the handler has it.
  HttpRequest* request = nullptr;
  // The request's HTTP version, for the answers units give.
  unsigned version = 11;
  // The target's path, as sent.
  std::string_view path;
  const boost::asio::ip::tcp::endpoint* remote = nullptr;
  // The remote as "address:port", made once per connection.
  std::string_view remote_text;
  // The route's handler reads the body as it arrives (it is not in memory).
  bool streamed = false;
  // The matched route; null for requests no route took (the units before
  // the router see those too).
  const RouteInfo* route = nullptr;
  // Routed requests running now, this one included.
  int64_t in_flight = 0;
  // When the request passed the units that may refuse it.
  std::chrono::steady_clock::time_point admitted;
  // Deadline, trace ids, cancellation: what the handler and log lines get.
  Context ctx;

  Outcome outcome = Outcome::kNone;
  std::string failure;
  HttpResponse response;
  // No answer at all: the connection is closed.
  bool drop = false;

  // Set before Written: the request line as received, and the time from its
  // header to its answer written.
  std::string method;
  std::string target;
  std::string agent;
  std::chrono::steady_clock::duration took{};
  // The request as the verbose line shows it (Verbose only).
  std::string described;
};

class Middleware {
 public:
  // The phases a unit takes part in; the chain calls it for those only.
  enum Phase : unsigned { kEnter = 1, kLeave = 2, kWritten = 4 };

  explicit Middleware(unsigned phases) : phases_(phases) {}
  virtual ~Middleware() = default;
  Middleware(const Middleware&) = delete;
  Middleware& operator=(const Middleware&) = delete;

  // The request on its way in. False answers it here with call.response:
  // the units after this one and the handler never see it.
  virtual bool Enter(Call& call) {
    (void)call;
    return true;
  }
  // The handler's outcome on its way out, in the reverse order.
  virtual void Leave(Call& call) { (void)call; }
  // Once the answer is written, in the reverse order; not for dropped ones.
  virtual void Written(Call& call) { (void)call; }

  unsigned phases() const { return phases_; }

 private:
  unsigned phases_;
};

}  // namespace qel::rest
