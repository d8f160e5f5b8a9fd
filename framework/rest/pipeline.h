// The request pipeline of one server: the units before the router, the
// router (400, 404 and 405 here), the units after it, and the route's
// handler, run on a coroutine of its own so that the request's deadline can
// answer before it. Also keeps each route's figures and breaker.
//
// Routes are added before serving; afterwards Serve may run on any number of
// loop threads at once (the route table and the units are read-only then).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/errors/error.h"
#include "framework/metrics/metrics.h"
#include "framework/rest/config.h"
#include "framework/rest/handler.h"
#include "framework/rest/middleware/breaker.h"
#include "framework/rest/middleware/chain.h"
#include "framework/rest/middleware/middleware.h"
#include "framework/rest/release_memory.h"
#include "framework/rest/router.h"

namespace qel::rest {

// One place among the routed requests whose handler runs; given back once.
class InFlight {
 public:
  InFlight() = default;
  explicit InFlight(std::atomic<int64_t>& count) : count_(&count), now_(count.fetch_add(1) + 1) {}
  InFlight(InFlight&& other) noexcept
      : count_(std::exchange(other.count_, nullptr)), now_(other.now_) {}
  InFlight& operator=(InFlight&& other) noexcept {
    Release();
    count_ = std::exchange(other.count_, nullptr);
    now_ = other.now_;
    return *this;
  }
  ~InFlight() { Release(); }
  // Requests in flight when this one was counted, itself included.
  int64_t now() const { return now_; }
  void Release() {
    if (count_ != nullptr) std::exchange(count_, nullptr)->fetch_sub(1);
  }

 private:
  std::atomic<int64_t>* count_ = nullptr;
  int64_t now_ = 0;
};

// One handler run, shared by the pipeline waiting for it and the handler's
// coroutine, which may outlive the wait when the deadline answers first.
struct Exchange {
  // Makes the request's RequestContext in place from `parts`.
  template <class... Parts>
  explicit Exchange(const boost::asio::any_io_executor& executor, Parts&&... parts)
      : rc(std::forward<Parts>(parts)...), wake(executor) {}
  // The client went away: the handler's Context ends, while anyone waits.
  void ClientGone() {
    if (waiting) rc.ctx().Cancel();
  }

  // Before rc, so it goes after the request's body.
  ReleaseFreeMemoryOnExit release;
  RequestContext rc;
  boost::asio::steady_timer wake;
  InFlight flight;
  bool done = false;
  // The pipeline still waits, so the client watch may touch the socket.
  bool waiting = true;
  std::string failure;
};

// The connection a request came on, as the pipeline uses it while the
// request's handler runs.
class Connection {
 public:
  // Watches the client while `ex`'s handler runs: its going away calls
  // ex->ClientGone().
  virtual void Watch(const std::shared_ptr<Exchange>& ex) = 0;
  // The wait for the handler has ended.
  virtual void Unwatch() = 0;
  // The body of a streaming route, read from this connection; null otherwise.
  virtual BodyReader* body() = 0;
  // The handler is given up: reading the body stops now.
  virtual void ExpireBody() = 0;

 protected:
  ~Connection() = default;
};

class Pipeline {
 public:
  // `live` counts handlers running (with the server's sessions) for the stop.
  Pipeline(const RestConf& conf, ChainParts parts, std::atomic<int64_t>& live);

  // Registers `route` with `prefix` before its path.
  errors::Error Add(Route route, std::string_view prefix);
  // Whether the route of a request (its header only) streams its body.
  bool StreamsBody(const http::request_header<>& header) const;
  // The largest request body; none when no unit bounds it.
  std::optional<uint64_t> body_limit() const { return chain_.body_limit(); }
  const Chain& chain() const { return chain_; }
  // Routed requests whose handler runs now.
  int64_t in_flight() const { return in_flight_.load(); }

  // Answers one parsed request into `call`: units, router, handler.
  boost::asio::awaitable<void> Serve(Call& call, HttpRequest request, Connection& conn);
  // The units' phase once the answer is written.
  void Written(Call& call) const { chain_.Written(call); }

  // Request counts, API codes and times by route, the requests in flight
  // and the limits they run under.
  void RenderMetrics(std::string& out) const;

 private:
  struct Entry {
    Handler handler;
    RouteOptions options;
    RouteInfo info;
  };
  struct Invocation;

  // The route of the request, or false with the answer in call.response.
  bool Find(Call& call, std::string_view path, Router<Entry>::Match& m) const;
  // The terminal of the chain: runs the handler and waits for it or for the
  // request's deadline.
  boost::asio::awaitable<void> Invoke(Call& call, Invocation& inv);
  // Starts the handler on a coroutine of its own.
  void Spawn(const std::shared_ptr<Exchange>& ex, const Handler& handler);
  // Puts the handler's outcome into `call`: its answer, its failure, or the
  // deadline's passing before it was done (`timed_out`).
  static void Collect(Call& call, Exchange& ex, bool timed_out);

  // Per route (stable addresses for the router's entries).
  std::deque<metrics::RouteMetrics> route_metrics_;
  std::deque<Breaker> breakers_;
  metrics::RouteMetrics unmatched_{"ANY", "unmatched"};
  Router<Entry> router_;
  Chain chain_;
  std::atomic<int64_t> in_flight_{0};
  std::atomic<int64_t>& live_;
  // Timeout and MaxConns as the metrics show them; 0 while their unit is off.
  int64_t timeout_ms_;
  int64_t max_in_flight_;
};

}  // namespace qel::rest
