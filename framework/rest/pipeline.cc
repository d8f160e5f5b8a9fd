/*
 * Carries one parsed request from its target to an outcome in its Call. Serve runs the chain's
 * steps around Find, which picks the route or fills in the 400, 404 or 405. A matched request goes
 * through Invocation to Invoke, which moves it into a shared Exchange, lets Spawn start the
 * handler and sleeps on the Exchange's timer. The handler's coroutine sets done and cancels that
 * timer; when the deadline comes first, Collect records a timeout while the handler may run on,
 * holding the Exchange. Both coroutines share one executor, as done is a plain flag.
 */
#include "framework/rest/pipeline.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/pct_string_view.hpp>
#include <exception>
#include <iterator>
#include <vector>

#include "framework/logx/logx.h"

namespace qel::rest {

namespace asio = boost::asio;
using errors::Error;

namespace {

// A cancelled or failed wait gives back its error code as a value; being woken by a cancel is the
// normal case here and must not throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The percent-decoded segments of a request target's path; absent when one
// does not decode.
std::optional<std::vector<std::string>> DecodedSegments(std::string_view path) {
  // The path is split before it is decoded, so an escaped slash stays inside its segment:
  // "/a%2Fb/c" gives "a/b" and "c". The path must begin with "/", since SplitPath drops the first
  // character unchecked; both callers test that first.
  std::vector<std::string> segments;
  segments.reserve(8);
  for (std::string_view seg : SplitPath(path)) {
    if (seg.find('%') == std::string_view::npos) {
      // Nothing to decode.
      segments.emplace_back(seg);
      continue;
    }
    auto pct = boost::urls::make_pct_string_view(seg);
    // A broken escape such as "%zz" makes the whole path undecodable.
    if (!pct) return std::nullopt;
    segments.push_back(pct->decode());
  }
  return segments;
}

// Takes a copy of the parts so that the constructor can add the pointer while it is still
// initializing chain_.
ChainParts WithUnmatched(ChainParts parts, metrics::RouteMetrics* unmatched) {
  parts.unmatched = unmatched;
  return parts;
}

}  // namespace

// What the handler of one routed request needs besides its Call; lives on
// Serve's coroutine frame.
struct Pipeline::Invocation final : Terminal {
  Invocation(Pipeline& pipeline, Connection& conn, HttpRequest& request, std::string& path,
             std::string_view query, Router<Entry>::Match& match, InFlight& flight)
      : pipeline(pipeline),
        conn(conn),
        request(request),
        path(path),
        query(query),
        match(match),
        flight(flight) {}
  // Invoke moves the request, path, parameters and in-flight place out through the references held
  // here, so an Invocation can be run once.
  asio::awaitable<void> Run(Call& call) override { return pipeline.Invoke(call, *this); }

  Pipeline& pipeline;
  Connection& conn;
  HttpRequest& request;
  std::string& path;
  std::string_view query;
  Router<Entry>::Match& match;
  InFlight& flight;
};

// unmatched_ is declared before chain_ and so exists by the time the chain is given its address.
Pipeline::Pipeline(const RestConf& conf, ChainParts parts, std::atomic<int64_t>& live)
    : chain_(conf, WithUnmatched(parts, &unmatched_)),
      live_(live),
      timeout_ms_(conf.Middlewares.Timeout ? conf.Timeout : 0),
      max_in_flight_(conf.Middlewares.MaxConns ? conf.MaxConns : 0) {}

// Joins prefix and path with the slash the route may lack: "/api" and "users" give "/api/users",
// and an empty path gives the prefix itself. The figures and the breaker are made first because
// the router's entry points at them; a deque keeps those addresses while it grows at its end.
Error Pipeline::Add(Route r, std::string_view prefix) {
  std::string path = r.path;
  if (!path.empty() && path.front() != '/') path = "/" + path;
  path = std::string(prefix) + path;
  metrics::RouteMetrics& figures = route_metrics_.emplace_back(r.method, path);
  Breaker& breaker = breakers_.emplace_back();
  if (Error e = router_.Add(r.method, path,
                            Entry{std::move(r.handler), r.options,
                                  RouteInfo{&figures, &breaker, path, r.options.outside_api,
                                            r.options.conditional}})) {
    // The refused entry is gone, so its figures and breaker, the last ones added, go too;
    // otherwise RenderMetrics would show a route that does not exist.
    route_metrics_.pop_back();
    breakers_.pop_back();
    return e;
  }
  return Error();
}

// Repeats the lookup of Find on the header alone, without writing an answer. A bad target or an
// unknown route gives false here and gets its 400, 404 or 405 later, in Serve.
bool Pipeline::StreamsBody(const http::request_header<>& header) const {
  std::string_view target = header.target();
  if (target.empty() || target.front() != '/') return false;
  std::optional<std::vector<std::string>> segments =
      DecodedSegments(target.substr(0, target.find('?')));
  if (!segments) return false;
  Router<Entry>::Match m = router_.Find(header.method_string(), *segments);
  return m.handler != nullptr && m.handler->options.stream_body;
}

asio::awaitable<void> Pipeline::Serve(Call& call, HttpRequest req, Connection& conn) {
  std::string_view target = req.target();
  const size_t mark = target.find('?');
  std::string path(target.substr(0, mark));
  call.request = &req;
  call.version = req.version();
  call.path = path;
  call.body = conn.body();
  call.streamed = call.body != nullptr;
  // A request stopped here goes no further: neither the router nor LeaveEvery runs for it.
  if (!chain_.EnterEvery(call)) co_return;
  Router<Entry>::Match m;
  if (Find(call, path, m)) {
    call.route = &m.handler->info;
    // The request gets a context of its own to cancel, which ends the handler's work when the
    // client leaves or the deadline passes.
    call.ctx = call.ctx.WithCancel();
    // In flight from here: two requests can never both take the last place
    // under MaxConns.
    InFlight flight(in_flight_);
    call.in_flight = flight.now();
    const std::string_view query =
        mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    Invocation inv(*this, conn, req, path, query, m, flight);
    // The chain's steps in this frame rather than in one of the chain's own.
    size_t stop = 0;
    if (chain_.EnterRouted(call, 0, stop)) {
      co_await chain_.Rest(call, stop, inv);
      chain_.LeaveRouted(call, 0, stop);
    }
  }
  // Runs for the 400, 404 and 405 answers of Find too, and for requests that EnterRouted stopped.
  chain_.LeaveEvery(call);
}

bool Pipeline::Find(Call& call, std::string_view path, Router<Entry>::Match& m) const {
  const std::string_view target = call.request->target();
  // Refuses targets that are no path, such as "*" or an absolute URL, before SplitPath relies on
  // the leading slash.
  if (target.empty() || target.front() != '/') {
    call.response = Plain(http::status::bad_request, call.version, "400 Bad Request");
    return false;
  }
  std::optional<std::vector<std::string>> segments = DecodedSegments(path);
  if (!segments) {
    call.response = Plain(http::status::bad_request, call.version, "400 Bad Request");
    return false;
  }
  m = router_.Find(call.request->method_string(), *segments);
  if (m.handler != nullptr) return true;
  // No methods at all means that the path is unknown; otherwise the path exists and the answer
  // names what it accepts, as in "Allow: GET, POST".
  if (m.allowed.empty()) {
    call.response = Plain(http::status::not_found, call.version, "404 page not found\n");
    return false;
  }
  call.response = Plain(http::status::method_not_allowed, call.version, "405 method not allowed\n");
  call.response.set(http::field::allow, fmt::format("{}", fmt::join(m.allowed, ", ")));
  return false;
}

asio::awaitable<void> Pipeline::Invoke(Call& call, Invocation& inv) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The query is a view into the request's target: copied before the
  // request moves.
  std::string query(inv.query);
  auto ex = std::make_shared<Exchange>(executor, std::move(inv.request), call.ctx, *call.remote);
  // The request now belongs to the Exchange, so the Call must not lead later steps to the
  // moved-from object.
  call.request = nullptr;
  ex->rc.path_ = std::move(inv.path);
  call.path = ex->rc.Path();
  ex->rc.query_ = std::move(query);
  ex->rc.params_ = std::move(inv.match.params);
  ex->rc.body_reader_ = call.body;
  // Measured by capacity, since that is what gets freed: from 4 MiB up, the Exchange asks for a
  // release once its body is gone.
  ex->release.armed = ex->rc.request().body().capacity() >= kLargeBodyBytes;
  // The place under MaxConns moves to the handler's side, so a handler that outlives its deadline
  // still counts until it ends.
  ex->flight = std::move(inv.flight);
  // The route table does not change while serving, so the handler stays put.
  Spawn(ex, inv.match.handler->handler);
  // A streamed body keeps the socket readable: only its reads see the
  // client go.
  if (inv.conn.body() == nullptr) inv.conn.Watch(ex);
  // Until the handler is done or the request's deadline has passed.
  if (!ex->done) {
    const std::optional<std::chrono::steady_clock::time_point> deadline = call.ctx.deadline();
    ex->wake.expires_at(deadline ? *deadline : asio::steady_timer::time_point::max());
    co_await ex->wake.async_wait(kTuple);
  }
  ex->waiting = false;
  inv.conn.Unwatch();
  // The flag decides, not the way the timer ended: a handler that finishes just as the timer
  // expires still has its answer used. The value is fixed before the wait below, so a streaming
  // handler that ends during that wait stays timed out.
  const bool timed_out = !ex->done;
  if (timed_out) {
    // The deadline answers; the handler's own answer, when it comes, is dropped.
    call.ctx.Cancel();
    if (inv.conn.body() != nullptr) {
      // The handler reads from this connection: it must be done with it
      // before the session goes on.
      inv.conn.ExpireBody();
      // With the timer set to its far end, the handler's cancel is what ends this wait; no
      // deadline bounds it.
      while (!ex->done) {
        ex->wake.expires_at(asio::steady_timer::time_point::max());
        co_await ex->wake.async_wait(kTuple);
      }
    }
  }
  Collect(call, *ex, timed_out);
}

void Pipeline::Spawn(const std::shared_ptr<Exchange>& ex, const Handler& handler) {
  // Counted before the coroutine exists, so a stop cannot see zero while a handler is about to
  // start.
  live_.fetch_add(1);
  asio::co_spawn(
      ex->wake.get_executor(),
      [this, ex, &handler]() -> asio::awaitable<void> {
        // An exception must not escape: done would stay false and Invoke would sleep on until the
        // deadline.
        try {
          co_await handler(ex->rc);
        } catch (const std::exception& e) {
          ex->failure = e.what();
        } catch (...) {
          ex->failure = "unknown exception";
        }
        // Set before the cancel, because Invoke reads it as soon as it wakes.
        ex->done = true;
        ex->wake.cancel();
        ex->flight.Release();
        live_.fetch_sub(1);
      },
      asio::detached);
}

void Pipeline::Collect(Call& call, Exchange& ex, bool timed_out) {
  // On a timeout the Exchange is left alone, since the handler may still be using its response.
  if (timed_out) {
    call.outcome = Call::Outcome::kTimedOut;
  } else if (!ex.failure.empty()) {
    logx::Logger(call.ctx).Errorf("handler failed, error: {}", ex.failure);
    call.outcome = Call::Outcome::kFailed;
    call.failure = std::move(ex.failure);
    call.drop = true;
  } else {
    call.outcome = Call::Outcome::kAnswered;
    call.response = std::move(ex.rc.response_);
  }
}

// Walks the routes once per metric rather than once in all, because the Prometheus text format
// wants the lines of one metric together under their header.
void Pipeline::RenderMetrics(std::string& out) const {
  metrics::AppendHeader(out, "qel_http_requests_total", "counter",
                        "HTTP requests by method, route pattern and status code.");
  for (const metrics::RouteMetrics& r : route_metrics_) r.RenderCounts(out);
  unmatched_.RenderCounts(out);
  metrics::AppendHeader(out, "qel_http_request_duration_seconds", "histogram",
                        "Time from a request's header to its answer written.");
  for (const metrics::RouteMetrics& r : route_metrics_) r.RenderLatency(out);
  unmatched_.RenderLatency(out);
  metrics::AppendHeader(out, "qel_api_answers_total", "counter",
                        "Answers by method, route pattern and API code: the envelope's code, "
                        "or the HTTP status of an answer that is no envelope.");
  for (const metrics::RouteMetrics& r : route_metrics_) r.RenderApiCodes(out);
  unmatched_.RenderApiCodes(out);
  metrics::AppendHeader(out, "qel_http_requests_in_flight", "gauge",
                        "Requests whose handler runs now.");
  fmt::format_to(std::back_inserter(out), "qel_http_requests_in_flight {}\n", in_flight_.load());
  // The settings the alerts measure against, so the rules need no copy of
  // them; absent while their unit is off.
  if (max_in_flight_ > 0) {
    metrics::AppendHeader(out, "qel_http_requests_in_flight_limit", "gauge",
                          "Requests in flight beyond which MaxConns refuses them.");
    fmt::format_to(std::back_inserter(out), "qel_http_requests_in_flight_limit {}\n",
                   max_in_flight_);
  }
  // Shown in seconds, the unit of the duration histogram: a Timeout of 1500 ms appears as 1.5.
  if (timeout_ms_ > 0) {
    metrics::AppendHeader(out, "qel_http_request_timeout_seconds", "gauge",
                          "Time a request may take before it is answered 503 (Timeout).");
    fmt::format_to(std::back_inserter(out), "qel_http_request_timeout_seconds {}\n",
                   static_cast<double>(timeout_ms_) / 1000);
  }
}

}  // namespace qel::rest
