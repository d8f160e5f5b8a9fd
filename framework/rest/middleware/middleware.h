// The units of the request pipeline: each switch of the Middlewares block is
// one unit (a Middleware) with one job. A unit looks at the request on its
// way in (Enter), lets it go on or answers it itself, and looks at the
// answer on its way out (Leave) and once written (Written). A unit whose job
// is around the rest of the pipeline in time takes it as Next (Handle): it
// acts before, awaits work of its own or the rest, and acts after.
//
// Units are built once at start (chain.h holds the table and the order) and
// shared by every loop thread, so their state is atomics or read-only. A
// request is a Call on the connection's coroutine frame, passed by reference
// from unit to unit: the look-only phases cost a virtual call each and no
// coroutine frame.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/context/context.h"
#include "framework/rest/http.h"
#include "framework/trace/tracer.h"

namespace qel::metrics {
class RouteMetrics;
}

namespace qel::rest {

class BodyReader;
class Breaker;
class Chain;
class Terminal;

// What a route carries for the units: its figures, its breaker, its pattern.
struct RouteInfo {
  metrics::RouteMetrics* metrics = nullptr;
  Breaker* breaker = nullptr;
  std::string pattern;
  // Not part of the API (RouteOptions::outside_api).
  bool outside_api = false;
  // Its GET answers may be validated (RouteOptions::conditional).
  bool conditional = false;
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
    // The request's deadline passed before the handler answered.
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
  // What the handler reads a streamed body through; a unit may put a reader
  // of its own in front of it. Null when the body is read whole.
  BodyReader* body = nullptr;
  // The matched route; null for requests no route took (the units before
  // the router see those too).
  const RouteInfo* route = nullptr;
  // Routed requests whose handler runs now, this one included.
  int64_t in_flight = 0;
  // When the request passed the units that may refuse it.
  std::chrono::steady_clock::time_point admitted;
  // The origin whose pages may read the answer (Cors): a view of the unit's
  // own settings, "*" for any; empty for none.
  std::string_view allowed_origin;
  // Deadline, trace ids, cancellation: what the handler and log lines get.
  Context ctx;
  // The request's server span, when its trace is sampled (Trace).
  trace::ServerSpan span;

  Outcome outcome = Outcome::kNone;
  std::string failure;
  HttpResponse response;
  // A unit changed the body after the handler (Compression encoded it, ETag
  // left it out of a 304): the envelope code it had is kept here.
  bool body_replaced = false;
  std::optional<int64_t> replaced_code;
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

  // Takes what the units and the access line say of the request and its
  // client, before the request goes in (every protocol alike).
  void Start(const HttpRequest& req, const boost::asio::ip::tcp::endpoint* from,
             std::string_view from_text) {
    remote = from;
    remote_text = from_text;
    method = req.method_string();
    target = req.target();
    agent = req[http::field::user_agent];
  }
};

// The rest of the pipeline after a unit: the units after it, then the
// handler. Cheap to copy; valid while the Call it is given is.
class Next {
 public:
  boost::asio::awaitable<void> operator()(Call& call) const;

 private:
  friend class Chain;
  Next(const Chain& chain, size_t from, Terminal& terminal)
      : chain_(&chain), from_(from), terminal_(&terminal) {}
  const Chain* chain_;
  size_t from_;
  Terminal* terminal_;
};

// The envelope code of the answer as the handler gave it, whatever a unit
// did to the body since.
inline std::optional<int64_t> AnswerCode(const Call& call) {
  return call.body_replaced ? call.replaced_code : EnvelopeCode(call.response);
}

// Called by a unit before it changes the answer's body: keeps its code.
inline void KeepAnswerCode(Call& call) {
  if (call.body_replaced) return;
  call.replaced_code = EnvelopeCode(call.response);
  call.body_replaced = true;
}

class Middleware {
 public:
  // The phases a unit takes part in; the chain calls it for those only.
  enum Phase : unsigned { kEnter = 1, kLeave = 2, kWritten = 4, kAround = 8 };

  explicit Middleware(unsigned phases) : phases_(phases) {}
  virtual ~Middleware() = default;
  Middleware(const Middleware&) = delete;
  Middleware& operator=(const Middleware&) = delete;

  // The request on its way in. False answers it here with call.response:
  // the units after this one and the handler never see it, and no unit's
  // Leave runs for it.
  virtual bool Enter(Call& call) {
    (void)call;
    return true;
  }
  // Whether this kAround unit goes around this request. A request it does
  // not wrap passes it at the cost of this call, with no coroutine frame.
  virtual bool Wraps(const Call& call) const {
    (void)call;
    return true;
  }
  // Around the rest of the pipeline (kAround units only, for the requests
  // they wrap): runs `next` or answers the request itself with call.response.
  virtual boost::asio::awaitable<void> Handle(Call& call, Next next);
  // The answer on its way out, in the reverse order. After the router: the
  // handler's outcome, for the requests it saw. Before it: every request
  // that passed the Enter phase of those units, whoever answered it.
  virtual void Leave(Call& call) { (void)call; }
  // Once the answer is written, in the reverse order; not for dropped ones.
  virtual void Written(Call& call) { (void)call; }
  // The largest request body this unit lets be read, if it bounds it: the
  // request parser applies it while the body arrives.
  virtual std::optional<uint64_t> BodyLimit() const { return std::nullopt; }

  unsigned phases() const { return phases_; }

 private:
  unsigned phases_;
};

}  // namespace qel::rest
