/*
 * Runs the server's work beside its API: metrics registration, separate endpoints for Prometheus
 * and diagnostics, and two timer loops. StartOperations sets them up in that order and returns the
 * first endpoint error, before any loop starts. StatLoop draws one set of figures per period from
 * TakeStat, which resets the counters, then logs them and passes them to Report for posting to the
 * collector. SampleLoop feeds the load shedder with elapsed time. Both loops end when their timer
 * wait fails or sessions_->stopping is set.
 */
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <ctime>
#include <iterator>

#include "framework/logx/logx.h"
#include "framework/metrics/metrics.h"
#include "framework/rest/diagnostics.h"
#include "framework/rest/server.h"

namespace qel::rest {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using errors::Error;

namespace {

// Makes a failed operation return its error code as the first tuple element instead of throwing,
// so each co_await below is followed by a check of that code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Figures of one statistics period.
struct Server::StatFigures {
  double seconds = 0;
  double cpu_percent = 0;
  int64_t resident_bytes = 0;
  int64_t threads = 0;
  size_t connections = 0;
  int64_t in_flight = 0;
  // This and the three counts below cover one period only; connections and in_flight are readings
  // at the moment of the call.
  uint64_t requests = 0;
  uint64_t failures = 0;
  uint64_t shed = 0;
  uint64_t broken = 0;
};

Error Server::StartOperations() {
  if (conf_.Middlewares.Prometheus) {
    // The callback holds `this`, so the registration must not outlive the server;
    // metrics_registered_ records that there is one to remove.
    metrics::Default().Add(this, [this](std::string& out) { RenderMetrics(out); });
    metrics_registered_ = true;
  }
  // Builds a small one-thread Server for the given routes. `out` is set only once Start has
  // succeeded, so a failed endpoint leaves it as it was.
  auto endpoint = [this](std::string_view what, const std::string& host, int64_t port,
                         std::vector<Route> routes, std::unique_ptr<Server>& out) -> Error {
    RestConf c;
    c.Name = conf_.Name;
    c.Host = host.empty() ? "0.0.0.0" : host;
    c.Port = port;
    // A profile takes as long as it was asked to.
    c.Timeout = 0;
    c.Middlewares.Log = false;
    ServerOptions o;
    o.endpoint = true;
    o.threads = 1;
    o.shutdown_timeout = std::chrono::seconds(1);
    auto made = New(c, o);
    Error e = made.value->AddRoutes(std::move(routes));
    if (!e) e = made.value->Start();
    if (e) return Error::New(fmt::format("{} endpoint: {}", what, e.Text()));
    out = std::move(made.value);
    return Error();
  };
  if (!conf_.Prometheus.Host.empty()) {
    if (Error e = endpoint("prometheus", conf_.Prometheus.Host, conf_.Prometheus.Port,
                           {MetricsRoute(conf_.Prometheus.Path)}, prometheus_)) {
      return e;
    }
  }
  if (conf_.DevServer.Enabled) {
    if (Error e = endpoint("diagnostics", conf_.DevServer.Host, conf_.DevServer.Port,
                           DiagnosticsRoutes(conf_.DevServer, sessions_->stopping), diagnostics_)) {
      return e;
    }
  }
  const bool report = !conf_.MetricsUrl.empty() && conf_.Mode == "pro";
  if (conf_.Log.Stat || report) {
    // The baseline for the first period; without it, that period would be charged with all CPU
    // time since the process began.
    cpu_ns_at_stat_ = static_cast<uint64_t>(metrics::ReadProcess().cpu_seconds * 1e9);
    stat_timer_ = std::make_unique<asio::steady_timer>(GetExecutor());
    asio::co_spawn(stat_timer_->get_executor(), StatLoop(), asio::detached);
  }
  if (shedder_) {
    sample_timer_ = std::make_unique<asio::steady_timer>(GetExecutor());
    asio::co_spawn(sample_timer_->get_executor(), SampleLoop(), asio::detached);
  }
  return Error();
}

asio::awaitable<void> Server::SampleLoop() {
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    sample_timer_->expires_after(options_.cpu_sample_interval);
    auto [ec] = co_await sample_timer_->async_wait(kTuple);
    // A cancelled wait sets ec. The flag covers a timer that had already expired when the stop
    // came.
    if (ec || sessions_->stopping.load()) co_return;
    const auto now = std::chrono::steady_clock::now();
    // The measured time is passed, not the configured interval, because a busy loop can wake the
    // timer late.
    shedder_->Sample(now - last);
    last = now;
  }
}

asio::awaitable<void> Server::StatLoop() {
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    stat_timer_->expires_after(options_.stat_interval);
    auto [ec] = co_await stat_timer_->async_wait(kTuple);
    if (ec || sessions_->stopping.load()) co_return;
    const auto now = std::chrono::steady_clock::now();
    // Called once per period for both uses below: a second call would find the counters already
    // zeroed.
    const StatFigures f = TakeStat(now - last);
    last = now;
    if (conf_.Log.Stat) {
      // Memory is shown in units of 1048576 bytes, and the rate uses the real period: 120 requests
      // in 60 seconds show as 2.0/s.
      logx::Stat(fmt::format(
          "(stat) CPU: {:.1f}%, MEMORY: RSS={:.1f}Mi, THREADS: {}, CONNECTIONS: {}, IN FLIGHT: "
          "{}, REQUESTS: {} ({:.1f}/s), FAILURES: {}, SHED: {}, BROKEN: {}",
          f.cpu_percent, static_cast<double>(f.resident_bytes) / 1048576.0, f.threads,
          f.connections, f.in_flight, f.requests, static_cast<double>(f.requests) / f.seconds,
          f.failures, f.shed, f.broken));
    }
    if (!conf_.MetricsUrl.empty() && conf_.Mode == "pro") {
      // Sent beside the loop, so a slow collector never delays the next period.
      asio::co_spawn(stat_timer_->get_executor(),
                     Report(boost::json::serialize(boost::json::object{
                         {"name", conf_.Name},
                         {"timestamp", static_cast<int64_t>(std::time(nullptr))},
                         {"period_seconds", f.seconds},
                         {"cpu_percent", f.cpu_percent},
                         {"resident_bytes", f.resident_bytes},
                         {"threads", f.threads},
                         {"connections", static_cast<uint64_t>(f.connections)},
                         {"in_flight", f.in_flight},
                         {"requests", f.requests},
                         {"failures", f.failures},
                         {"shed", f.shed},
                         {"broken", f.broken}})),
                     asio::detached);
    }
  }
}

// Takes the text by value, since the coroutine outlives the caller's expression that built it. A
// failure is logged and the period's figures are not sent again.
asio::awaitable<void> Server::Report(std::string json) {
  auto fail = [this](std::string_view why) {
    logx::Write(logx::Level::kError, nullptr,
                fmt::format("report statistics to {} failed, error: {}", conf_.MetricsUrl, why));
  };
  // The result is a view into conf_.MetricsUrl, which must stay unchanged while this coroutine
  // runs.
  auto url = boost::urls::parse_uri(conf_.MetricsUrl);
  if (!url || url->scheme() != "http") {
    fail("not an http:// URL");
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // Named: GCC 12 mishandles temporaries inside a co_await expression.
  const std::string host(url->host());
  const std::string port = url->has_port() ? std::string(url->port()) : "80";
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) {
    fail(rec.message());
    co_return;
  }
  beast::tcp_stream stream(executor);
  // Set once, so connect, write and read share these five seconds; the name lookup above is
  // outside them.
  stream.expires_after(std::chrono::seconds(5));
  auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
  if (cec) {
    fail(cec.message());
    co_return;
  }
  std::string target(url->encoded_path());
  if (target.empty()) target = "/";
  if (url->has_query()) target += "?" + std::string(url->encoded_query());
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, std::string(url->encoded_host_and_port()));
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(json);
  // Must follow the body, as it sets Content-Length from the body's size.
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) {
    fail(wec.message());
    co_return;
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto [hec, hn] = co_await http::async_read(stream, buffer, res, kTuple);
  if (hec) {
    fail(hec.message());
  } else if (res.result_int() / 100 != 2) {
    // The integer division keeps the hundreds digit, so 204 passes and 302 is reported.
    fail(fmt::format("status {}", res.result_int()));
  }
  // The outcome is already decided, so an error while closing is of no interest.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

Server::StatFigures Server::TakeStat(std::chrono::steady_clock::duration period) {
  StatFigures f;
  // Reading and zeroing in one atomic step means a request counted meanwhile falls into this
  // period or the next, and is never lost.
  f.requests = counters_.requests.exchange(0);
  f.failures = counters_.failures.exchange(0);
  f.shed = counters_.shed.exchange(0);
  f.broken = counters_.broken.exchange(0);
  const metrics::ProcessFigures p = metrics::ReadProcess();
  const auto cpu_ns = static_cast<uint64_t>(p.cpu_seconds * 1e9);
  const uint64_t before = cpu_ns_at_stat_.exchange(cpu_ns);
  // The floor of one millisecond keeps the divisions by seconds, here and in StatLoop, away from
  // zero.
  f.seconds = std::max(std::chrono::duration<double>(period).count(), 1e-3);
  // The values are unsigned, so a reading not above the last gives 0 instead of wrapping. The
  // figure is relative to one CPU: 3 seconds used in a 2-second period give 150%.
  f.cpu_percent =
      cpu_ns > before ? static_cast<double>(cpu_ns - before) / 1e9 / f.seconds * 100 : 0;
  f.resident_bytes = p.resident_bytes;
  f.threads = p.threads;
  f.connections = sessions_->open.load();
  f.in_flight = pipeline_->in_flight();
  return f;
}

// Appends to `out` and resets nothing, so a scrape does not disturb the figures of the statistics
// period.
void Server::RenderMetrics(std::string& out) const {
  pipeline_->RenderMetrics(out);
  metrics::AppendHeader(out, "qel_http_connections_open", "gauge", "Client connections open now.");
  fmt::format_to(std::back_inserter(out), "qel_http_connections_open {}\n", sessions_->open.load());
}

}  // namespace qel::rest
