// The HTTP/1.1 server: route groups with prefixes and path parameters,
// request limits (body size, concurrent requests, header size, slow clients),
// a deadline per request, keep-alive, and a graceful stop on SIGTERM/SIGINT.
// Each connection is one coroutine; each handler is a coroutine of its own.
//
// Routes are added before Start; Stop may be called from any thread. Handlers
// of one connection run one at a time on that connection's event loop thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "framework/context/context.h"
#include "framework/errors/error.h"
#include "framework/metrics/metrics.h"
#include "framework/rest/config.h"
#include "framework/rest/middleware/breaker.h"
#include "framework/rest/middleware/chain.h"
#include "framework/rest/middleware/middleware.h"
#include "framework/rest/middleware/shedding.h"
#include "framework/rest/router.h"

namespace qel::rest {

// The body of a request as it arrives, for routes that stream theirs
// (RouteOptions::stream_body). Used by the request's handler only.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the next bytes of the body into `out`: how many, 0 once the body
  // has ended. Fails when the client stops sending, the body passes
  // MaxBytes, or the request's deadline has answered it.
  virtual boost::asio::awaitable<errors::Result<size_t>> Read(std::span<char> out) = 0;
};

// One request on its way through a handler: the parsed request, its path
// parameters, its Context, and the answer the handler fills in.
class RequestContext {
 public:
  RequestContext(HttpRequest request, Context ctx, boost::asio::ip::tcp::endpoint remote)
      : request_(std::move(request)), ctx_(std::move(ctx)), remote_(std::move(remote)) {}

  HttpRequest& request() { return request_; }
  const HttpRequest& request() const { return request_; }
  // The target's path, as sent (still percent-encoded).
  std::string_view Path() const { return path_; }
  // The target's query string without "?", as sent; empty when there is none.
  std::string_view RawQuery() const { return query_; }
  // Percent-decoded path parameters in the order of the pattern.
  const std::vector<std::pair<std::string, std::string>>& PathParams() const { return params_; }
  // The value of path parameter `name`, or empty.
  std::string PathParam(std::string_view name) const;
  // Deadline (now + Timeout), trace ids, and cancellation once the client is gone.
  const Context& ctx() const { return ctx_; }
  const boost::asio::ip::tcp::endpoint& remote() const { return remote_; }

  // The body of a streaming route while it arrives; null when the body was
  // read whole (it is then request().body()).
  BodyReader* body_reader() const { return body_reader_; }

  // The answer; status 200 with an empty body unless the handler sets it.
  HttpResponse& response() { return response_; }
  // Sets status, Content-Type and body of the answer.
  void Write(http::status status, std::string_view content_type, std::string body);

 private:
  friend class Server;

  HttpRequest request_;
  Context ctx_;
  boost::asio::ip::tcp::endpoint remote_;
  std::string path_;
  std::string query_;
  std::vector<std::pair<std::string, std::string>> params_;
  BodyReader* body_reader_ = nullptr;
  HttpResponse response_{http::status::ok, 11};
};

// A handler answers one request; it may co_await backend calls.
using Handler = std::function<boost::asio::awaitable<void>(RequestContext&)>;

struct RouteOptions {
  // The body is not read before the handler runs: the handler reads it as it
  // arrives through RequestContext::body_reader(), so a large upload is never
  // held in memory. The Gunzip middleware does not apply to such routes.
  bool stream_body = false;
};

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  RouteOptions options = {};
};

// One route per method, all with the same handler: for a path that answers
// whatever the method (a proxy, for example).
std::vector<Route> RoutesForMethods(const std::vector<std::string>& methods,
                                    const std::string& path, const Handler& handler,
                                    RouteOptions options = {});

// Sends an encoded JSON record with `status` and Content-Type
// "application/json; charset=utf-8". When encoding failed, answers 500 with
// the encoder's text as plain text and logs "marshal json failed, error: %w".
void WriteJson(RequestContext& rc, http::status status, const errors::Result<std::string>& encoded);

// Limits that are not settings of the file; tests shorten them.
struct ServerOptions {
  // Waiting for the first byte of a connection's (next) request.
  std::chrono::milliseconds idle_timeout{60000};
  // Reading a request's line and headers once its first byte has come.
  std::chrono::milliseconds header_timeout{10000};
  // Reading one request's body.
  std::chrono::milliseconds read_timeout{30000};
  // Writing one answer.
  std::chrono::milliseconds write_timeout{30000};
  // Longest wait for running requests when stopping; zero means the larger of
  // 5 seconds and Timeout + 1 second.
  std::chrono::milliseconds shutdown_timeout{0};
  // Largest request line plus headers; larger requests get 431.
  uint32_t max_header_bytes = 64 * 1024;
  // Largest gzip request body once decoded when MaxBytes does not bound it
  // (switched off); larger ones get 413. A few kilobytes of gzip can decode
  // to gigabytes.
  uint64_t max_decoded_body_bytes = 64 << 20;
  // Threads that run the event loop; zero means one per core.
  unsigned threads = 0;
  // Connections open at once, idle ones included; more are answered 503 and
  // closed. Zero means what the open-files limit (raised to its hard limit at
  // start) leaves after a reserve for files and backend connections.
  size_t max_connections = 0;
  // Period of the statistics line (Log.Stat) and of the MetricsUrl report.
  std::chrono::milliseconds stat_interval{60000};
  // Load shedding reads the CPU use this often, through `cpu_usage` (in
  // thousandths; tests give a simulated reading) or ReadCpuUse when empty.
  std::chrono::milliseconds cpu_sample_interval{250};
  std::function<int64_t()> cpu_usage{};
  // This server is itself an operators' endpoint (metrics, diagnostics): it
  // sets up no log, counts no requests and starts no endpoints of its own.
  bool endpoint = false;
};

// Raises the soft limit of open files to the hard limit and returns the soft
// limit in force afterwards.
uint64_t RaiseOpenFilesLimit();

class Server {
 public:
  // Checks the settings (refusing those whose behaviour is not available) and
  // sets up the server log from the `Log` block.
  static errors::Result<std::unique_ptr<Server>> New(const RestConf& conf,
                                                     ServerOptions options = {});
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The first of the server's event loops (the listener's); background work
  // may share it.
  boost::asio::any_io_executor GetExecutor() { return loops_.front()->get_executor(); }

  // Registers `routes` under `prefix` ("/v1" and "/node" give "/v1/node").
  errors::Error AddRoutes(std::vector<Route> routes, std::string_view prefix = {});

  // Binds Host:Port and starts accepting on the loop's threads; then the
  // Prometheus and diagnostics endpoints the settings ask for.
  errors::Error Start();
  // The bound port (useful with Port 0).
  uint16_t Port() const { return port_; }
  // The bound ports of the endpoints; 0 when not started.
  uint16_t DiagnosticsPort() const { return diagnostics_ ? diagnostics_->Port() : 0; }
  uint16_t PrometheusPort() const { return prometheus_ ? prometheus_->Port() : 0; }
  // Turns the health path to 503 and, after DevServer.DrainDelay (still
  // accepting and serving meanwhile), stops accepting, lets running requests
  // finish (within the shutdown bound), then lets Wait return. Safe from any
  // thread, more than once.
  void Stop();
  // Blocks until the server has stopped and its threads have ended.
  void Wait();
  // Start (unless started already), then Stop on SIGTERM or SIGINT, then Wait.
  errors::Error Serve();

  // Work the stop awaits on the event loop once the listener is closed,
  // before it waits for running requests: background loops end here, while
  // the loop they run on still runs. Add before Start.
  void OnStop(std::function<boost::asio::awaitable<void>()> hook) {
    stop_hooks_.push_back(std::move(hook));
  }

 private:
  struct Session;
  struct ReadAhead;

  Server(RestConf conf, ServerOptions options);

  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> RunSession(boost::asio::ip::tcp::socket socket);
  // The loop for the next connection.
  boost::asio::io_context& NextLoop();
  void StopLoops();
  boost::asio::awaitable<void> Drain();
  // The second half of Stop: closes the listener and idle connections and
  // starts the drain.
  void Close();
  // Starts the session of an accepted connection, or refuses it over the
  // connection bound.
  void Adopt(boost::asio::ip::tcp::socket socket);
  // Answers 503 and closes a connection over the bound, without a session.
  void Refuse(int fd);
  struct Entry {
    Handler handler;
    RouteOptions options;
    RouteInfo info;
  };
  class StreamBodyReader;

  // Answers one parsed request into `call`: the units, the router, the
  // handler and its deadline. `reader` is the body of a streaming route,
  // null otherwise. `ahead`, when set, is started as the connection's next
  // read while the handler runs; without it a plain wait on the socket sees
  // the client go.
  boost::asio::awaitable<void> Dispatch(Call& call, HttpRequest request,
                                        boost::asio::ip::tcp::socket& socket,
                                        StreamBodyReader* reader,
                                        const std::shared_ptr<ReadAhead>& ahead);
  // Whether the route of a request (its header only) streams its body.
  bool StreamsBody(const http::request_header<>& header) const;
  // Starts the Prometheus and diagnostics endpoints and the statistics loop.
  errors::Error StartOperations();
  boost::asio::awaitable<void> StatLoop();
  boost::asio::awaitable<void> SampleLoop();
  struct StatFigures;
  // The figures since the previous call (which it starts again), `period`
  // being the time since then.
  StatFigures TakeStat(std::chrono::steady_clock::duration period);
  // Posts one statistics report to MetricsUrl; failures are logged.
  boost::asio::awaitable<void> Report(std::string json);
  void RenderMetrics(std::string& out) const;

  RestConf conf_;
  ServerOptions options_;
  Router<Entry> router_;
  // One event loop per thread. Connections are dealt to the loops in turn
  // and stay on theirs, so no connection needs a strand and a handler's
  // memory is freed on the thread that made it.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  // Keeps each loop running while it has no connection.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_;
  std::atomic<size_t> next_loop_{0};
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> started_{false};
  // Told to stop: the health path answers 503, answers close their
  // connection.
  std::atomic<bool> stopping_{false};
  // The listener is closed (Close): idle connections end.
  std::atomic<bool> closed_{false};
  // Sessions plus handlers still running; the stop waits for zero.
  std::atomic<int64_t> live_{0};
  // Handlers running now, for the MaxConns limit.
  std::atomic<int64_t> in_flight_{0};
  // Connections open now and their bound (set by Start).
  std::atomic<size_t> open_{0};
  size_t max_connections_ = 0;
  std::atomic<int64_t> refused_{0};
  std::atomic<int64_t> last_refusal_log_{0};
  std::mutex sessions_mu_;
  std::unordered_set<std::shared_ptr<Session>> sessions_;
  std::mutex wait_mu_;
  // Request figures: per route (stable addresses for the router's entries),
  // unmatched requests, and the totals the statistics line reads.
  std::deque<metrics::RouteMetrics> route_metrics_;
  metrics::RouteMetrics unmatched_{"ANY", "unmatched"};
  Counters counters_;
  std::atomic<uint64_t> cpu_ns_at_stat_{0};
  // One per route, beside the route's figures.
  std::deque<Breaker> breakers_;
  // Set when load shedding is on.
  std::unique_ptr<Shedder> shedder_;
  // The switched-on units every request passes through.
  std::unique_ptr<Chain> chain_;
  std::unique_ptr<boost::asio::steady_timer> sample_timer_;
  bool metrics_registered_ = false;
  std::unique_ptr<boost::asio::steady_timer> stat_timer_;
  std::unique_ptr<Server> diagnostics_;
  std::unique_ptr<Server> prometheus_;
  std::vector<std::function<boost::asio::awaitable<void>()>> stop_hooks_;
};

}  // namespace qel::rest
