#include "framework/rest/server.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <limits>

#include "framework/conf/conf.h"
#include "framework/log/core.h"
#include "framework/logx/logx.h"
#include "framework/rest/diagnostics.h"
#include "framework/rest/release_memory.h"

namespace qel::rest {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using errors::Error;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What a lingering close reads and drops at most, so the client sees our
// error answer instead of a reset: after a refused request head, and after
// a body over the limit or a streamed body left unread (the client may
// still be sending), within kLingerTime either way.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr size_t kLingerUnreadBody = 64 * 1024 * 1024;
// What an idle connection's first read asks for.
constexpr size_t kFirstRead = 4096;
constexpr std::chrono::seconds kLingerTime{1};
// Open files kept out of the connection bound: log files, backend
// connections, the listener, the event loop's own descriptors.
constexpr uint64_t kReservedFiles = 256;
// Refusals over the connection bound log one line per this much time.
constexpr std::chrono::seconds kRefusalLogEvery{1};
// When stopping, how long a connection that has not yet sent its first
// request still gets for it: its client connected while the server was
// accepting and has likely sent the request already.
constexpr std::chrono::milliseconds kFirstRequestGrace{1000};

// Settings whose behaviour the server does not have are refused unless they
// hold their default (or switch the feature off), so nobody believes them in
// force.
Error CheckSupported(const RestConf& c) {
  auto refuse = [](std::string_view setting, std::string_view why) {
    return Error::New(fmt::format("unsupported setting {}: {}", setting, why));
  };
  if (!c.CertFile.empty() || !c.KeyFile.empty()) {
    return refuse("CertFile/KeyFile", "HTTPS is not available yet; leave both empty");
  }
  if (c.Signature.Strict || !c.Signature.PrivateKeys.empty()) {
    return refuse("Signature", "request signatures are not checked yet; leave the block out");
  }
  if (!c.MetricsUrl.empty() && !c.MetricsUrl.starts_with("http://")) {
    return refuse("MetricsUrl", "statistics are posted over http:// only");
  }
  const TelemetryConf telemetry;
  if (!c.Telemetry.Disabled &&
      (c.Telemetry.Name != telemetry.Name || c.Telemetry.Endpoint != telemetry.Endpoint ||
       c.Telemetry.Sampler != telemetry.Sampler || c.Telemetry.Batcher != telemetry.Batcher ||
       c.Telemetry.OtlpHeaders != telemetry.OtlpHeaders ||
       c.Telemetry.OtlpHttpPath != telemetry.OtlpHttpPath)) {
    return refuse("Telemetry",
                  "tracing export is not available yet; leave the block out or set Disabled");
  }
  return Error();
}

logx::Options LogOptions(const RestConf& c) {
  logx::Options o;
  if (c.Log.Level == "debug") {
    o.level = logx::Level::kDebug;
  } else if (c.Log.Level == "error") {
    o.level = logx::Level::kError;
  } else if (c.Log.Level == "severe") {
    o.level = logx::Level::kSevere;
  } else {
    o.level = logx::Level::kInfo;
  }
  o.encoding = c.Log.Encoding == "plain" ? logx::Encoding::kPlain : logx::Encoding::kJson;
  o.service_name = c.Log.ServiceName.empty() ? c.Name : c.Log.ServiceName;
  o.time_format = c.Log.TimeFormat;
  o.max_content_length =
      c.Log.MaxContentLength > 0 ? static_cast<size_t>(c.Log.MaxContentLength) : 0;
  return o;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
  return name;
}

// The percent-decoded segments of a request target's path; absent when one
// does not decode.
std::optional<std::vector<std::string>> DecodedSegments(std::string_view path) {
  std::vector<std::string> segments;
  segments.reserve(8);
  for (std::string_view seg : SplitPath(path)) {
    if (seg.find('%') == std::string_view::npos) {
      // Nothing to decode.
      segments.emplace_back(seg);
      continue;
    }
    auto pct = boost::urls::make_pct_string_view(seg);
    if (!pct) return std::nullopt;
    segments.push_back(pct->decode());
  }
  return segments;
}

bool IsProtocolError(const beast::error_code& ec) {
  static const auto& category = beast::http::make_error_code(http::error::bad_target).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

}  // namespace

uint64_t RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<uint32_t>::max() : limit.rlim_cur;
}

std::string RequestContext::PathParam(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return std::string();
}

void RequestContext::Write(http::status status, std::string_view content_type, std::string body) {
  response_.result(status);
  response_.set(http::field::content_type, content_type);
  response_.body() = std::move(body);
}

std::vector<Route> RoutesForMethods(const std::vector<std::string>& methods,
                                    const std::string& path, const Handler& handler,
                                    RouteOptions options) {
  std::vector<Route> routes;
  for (const std::string& m : methods) routes.push_back(Route{m, path, handler, options});
  return routes;
}

void WriteJson(RequestContext& rc, http::status status,
               const errors::Result<std::string>& encoded) {
  if (encoded.error) {
    logx::Logger(rc.ctx()).Errorf("marshal json failed, error: {}", encoded.error.Text());
    rc.Write(http::status::internal_server_error, "text/plain; charset=utf-8",
             encoded.error.Text());
    return;
  }
  rc.Write(status, "application/json; charset=utf-8", encoded.value);
}

namespace {

// One handler run, shared by the session waiting for it and the handler
// coroutine, which may outlive the wait when the deadline answers first.
struct Exchange {
  // Makes the request's RequestContext in place from `parts`.
  template <class... Parts>
  Exchange(const asio::any_io_executor& executor, Parts&&... parts)
      : rc(std::forward<Parts>(parts)...), wake(executor) {}
  // Before rc, so it goes after the request's body.
  ReleaseFreeMemoryOnExit release;
  RequestContext rc;
  asio::steady_timer wake;
  bool done = false;
  // The session still waits, so the client watch may touch the socket.
  bool waiting = true;
  std::string failure;
};

}  // namespace

struct Server::Session {
  asio::any_io_executor executor;
  // Touched only on the session's loop; null once the session has ended.
  tcp::socket* socket = nullptr;
  // Waiting for (the headers of) the next request.
  bool idle = false;
  // No request has arrived yet.
  bool fresh = true;
};

// The next read of a keep-alive connection, started while the handler of its
// request runs. It sees the client go (the end of the stream or an error
// cancels the request's Context) without a wait of its own on the socket,
// and it is the read that later takes the next request's first bytes. It
// reads into bytes of its own: the session's buffer is only the session's.
// Shared with the read's completion, which may come after the session ended.
struct Server::ReadAhead {
  explicit ReadAhead(const asio::any_io_executor& executor) : idle(executor) {}
  std::array<char, kFirstRead> bytes;
  bool pending = false;
  // The read ended and its outcome is not taken yet.
  bool done = false;
  boost::system::error_code ec;
  size_t n = 0;
  // The exchange whose Context ends when the client goes while it runs.
  std::shared_ptr<Exchange> watcher;
  // The session, while it waits for the outcome.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume() = 0;
  };
  std::unique_ptr<Waiter> waiter;
  // Ends the session's wait after the idle timeout.
  asio::steady_timer idle;

  static void Start(tcp::socket& socket, const std::shared_ptr<ReadAhead>& ahead);
};
void Server::ReadAhead::Start(tcp::socket& socket, const std::shared_ptr<ReadAhead>& ahead) {
  ahead->pending = true;
  socket.async_read_some(
      asio::buffer(ahead->bytes), [ahead](boost::system::error_code ec, size_t n) {
        ahead->pending = false;
        ahead->done = true;
        ahead->ec = ec;
        ahead->n = n;
        if (ec && ahead->watcher && ahead->watcher->waiting) ahead->watcher->rc.ctx().Cancel();
        if (ahead->waiter) {
          // Resumes the session, which may start the next read at once:
          // nothing here touches `ahead` after.
          std::unique_ptr<Waiter> waiter = std::move(ahead->waiter);
          waiter->Resume();
        }
      });
}

// Figures of one statistics period.
struct Server::StatFigures {
  double seconds = 0;
  double cpu_percent = 0;
  int64_t resident_bytes = 0;
  int64_t threads = 0;
  size_t connections = 0;
  int64_t in_flight = 0;
  uint64_t requests = 0;
  uint64_t failures = 0;
  uint64_t shed = 0;
  uint64_t broken = 0;
};

namespace {

log::CoreOptions LogCoreOptions(const LogConf& c) {
  log::CoreOptions o;
  if (c.Mode != "console") {
    o.output = log::CoreOptions::Output::kFile;
    // Replicas sharing one mounted volume each write a directory of their own.
    o.dir = c.Mode == "volume" ? (std::filesystem::path(c.Path) / HostName()).string() : c.Path;
  }
  o.rotation =
      c.Rotation == "size" ? log::CoreOptions::Rotation::kSize : log::CoreOptions::Rotation::kDaily;
  o.max_size_mb = c.MaxSize;
  o.max_backups = c.MaxBackups;
  o.keep_days = c.KeepDays;
  o.compress = c.Compress;
  return o;
}

}  // namespace

errors::Result<std::unique_ptr<Server>> Server::New(const RestConf& conf, ServerOptions options) {
  if (options.endpoint) return {std::unique_ptr<Server>(new Server(conf, options)), Error()};
  if (Error e = CheckSupported(conf)) return {nullptr, e};
  if (std::string e = log::Configure(LogCoreOptions(conf.Log)); !e.empty()) {
    return {nullptr, Error::New(e)};
  }
  logx::Setup(LogOptions(conf));
  return {std::unique_ptr<Server>(new Server(conf, options)), Error()};
}

namespace {

unsigned LoopThreads(const ServerOptions& options) {
  unsigned n = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  return std::max(1u, n);
}

std::vector<std::unique_ptr<asio::io_context>> MakeLoops(unsigned n) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  return loops;
}

}  // namespace

Server::Server(RestConf conf, ServerOptions options)
    : conf_(std::move(conf)),
      options_(options),
      loops_(MakeLoops(LoopThreads(options_))),
      acceptor_(loops_.front()->get_executor()) {
  for (const auto& loop : loops_) keep_.push_back(asio::make_work_guard(*loop));
  // Off in every mode but pro.
  if (!options_.endpoint && conf_.Middlewares.Shedding && conf_.CpuThreshold > 0 &&
      conf_.Mode == "pro") {
    shedder_ = std::make_unique<Shedder>(conf_.CpuThreshold, options_.cpu_usage);
  }
  chain_ = std::make_unique<Chain>(
      conf_, ChainParts{.counters = &counters_,
                        .unmatched = &unmatched_,
                        .shedder = shedder_.get(),
                        .max_decoded_body_bytes = options_.max_decoded_body_bytes,
                        .endpoint = options_.endpoint});
}

Server::~Server() {
  Stop();
  Wait();
  if (metrics_registered_) metrics::Default().Remove(this);
}

Error Server::AddRoutes(std::vector<Route> routes, std::string_view prefix) {
  std::string base(prefix);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty() && base.front() != '/') {
    return Error::New("route prefix " + std::string(prefix) + " must begin with \"/\"");
  }
  for (Route& r : routes) {
    std::string path = r.path;
    if (!path.empty() && path.front() != '/') path = "/" + path;
    metrics::RouteMetrics& figures = route_metrics_.emplace_back(r.method, base + path);
    Breaker& breaker = breakers_.emplace_back();
    if (Error e = router_.Add(
            r.method, base + path,
            Entry{std::move(r.handler), r.options, RouteInfo{&figures, &breaker, base + path}})) {
      route_metrics_.pop_back();
      breakers_.pop_back();
      return e;
    }
  }
  return Error();
}

Error Server::Start() {
  if (started_.exchange(true)) return Error::New("the server is already started");
  std::string where = fmt::format("{}:{}", conf_.Host, conf_.Port);
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  asio::ip::address address = asio::ip::make_address(conf_.Host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<uint16_t>(conf_.Port));
  } else {
    tcp::resolver resolver(*loops_.front());
    auto results = resolver.resolve(conf_.Host, std::to_string(conf_.Port), ec);
    if (ec || results.empty()) {
      return Error::New(
          fmt::format("listen tcp {}: {}", where, ec ? ec.message() : "no address for the host"));
    }
    endpoint = results.begin()->endpoint();
  }
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New(fmt::format("listen tcp {}: {}", where, ec.message()));
  port_ = acceptor_.local_endpoint(ec).port();

  // The bound, not the process's file table, decides how many connections
  // stay open: past the file limit accept fails and nobody is answered.
  const uint64_t files = RaiseOpenFilesLimit();
  max_connections_ =
      options_.max_connections != 0
          ? options_.max_connections
          : static_cast<size_t>(files > 2 * kReservedFiles ? files - kReservedFiles : files / 2);

  asio::co_spawn(acceptor_.get_executor(), Accept(), asio::detached);
  for (const auto& loop : loops_) {
    threads_.emplace_back([this, ioc = loop.get()] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          logx::Write(logx::Level::kError, nullptr,
                      fmt::format("event loop failure, error: {}", e.what()));
        }
      }
    });
  }
  if (!options_.endpoint) {
    if (Error e = StartOperations()) {
      Stop();
      Wait();
      return e;
    }
  }
  return Error();
}

Error Server::StartOperations() {
  if (conf_.Middlewares.Prometheus) {
    metrics::Default().Add(this, [this](std::string& out) { RenderMetrics(out); });
    metrics_registered_ = true;
  }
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
                           DiagnosticsRoutes(conf_.DevServer, stopping_), diagnostics_)) {
      return e;
    }
  }
  const bool report = !conf_.MetricsUrl.empty() && conf_.Mode == "pro";
  if (conf_.Log.Stat || report) {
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
    if (ec || stopping_.load()) co_return;
    const auto now = std::chrono::steady_clock::now();
    shedder_->Sample(now - last);
    last = now;
  }
}

asio::awaitable<void> Server::StatLoop() {
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    stat_timer_->expires_after(options_.stat_interval);
    auto [ec] = co_await stat_timer_->async_wait(kTuple);
    if (ec || stopping_.load()) co_return;
    const auto now = std::chrono::steady_clock::now();
    const StatFigures f = TakeStat(now - last);
    last = now;
    if (conf_.Log.Stat) {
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

asio::awaitable<void> Server::Report(std::string json) {
  auto fail = [this](std::string_view why) {
    logx::Write(logx::Level::kError, nullptr,
                fmt::format("report statistics to {} failed, error: {}", conf_.MetricsUrl, why));
  };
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
    fail(fmt::format("status {}", res.result_int()));
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

Server::StatFigures Server::TakeStat(std::chrono::steady_clock::duration period) {
  StatFigures f;
  f.requests = counters_.requests.exchange(0);
  f.failures = counters_.failures.exchange(0);
  f.shed = counters_.shed.exchange(0);
  f.broken = counters_.broken.exchange(0);
  const metrics::ProcessFigures p = metrics::ReadProcess();
  const auto cpu_ns = static_cast<uint64_t>(p.cpu_seconds * 1e9);
  const uint64_t before = cpu_ns_at_stat_.exchange(cpu_ns);
  f.seconds = std::max(std::chrono::duration<double>(period).count(), 1e-3);
  f.cpu_percent =
      cpu_ns > before ? static_cast<double>(cpu_ns - before) / 1e9 / f.seconds * 100 : 0;
  f.resident_bytes = p.resident_bytes;
  f.threads = p.threads;
  f.connections = open_.load();
  f.in_flight = in_flight_.load();
  return f;
}

void Server::RenderMetrics(std::string& out) const {
  metrics::AppendHeader(out, "qel_http_requests_total", "counter",
                        "HTTP requests by method, route pattern and status code.");
  for (const metrics::RouteMetrics& r : route_metrics_) r.RenderCounts(out);
  unmatched_.RenderCounts(out);
  metrics::AppendHeader(out, "qel_http_request_duration_seconds", "histogram",
                        "Time from a request's header to its answer written.");
  for (const metrics::RouteMetrics& r : route_metrics_) r.RenderLatency(out);
  unmatched_.RenderLatency(out);
  metrics::AppendHeader(out, "qel_http_requests_in_flight", "gauge",
                        "Requests whose handler runs now.");
  fmt::format_to(std::back_inserter(out), "qel_http_requests_in_flight {}\n", in_flight_.load());
  metrics::AppendHeader(out, "qel_http_connections_open", "gauge", "Client connections open now.");
  fmt::format_to(std::back_inserter(out), "qel_http_connections_open {}\n", open_.load());
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  const auto delay = conf_.DevServer.DrainDelay;
  if (options_.endpoint || delay <= std::chrono::nanoseconds::zero()) {
    Close();
    return;
  }
  logx::Write(logx::Level::kInfo, nullptr,
              fmt::format("stopping: the health check answers 503, requests are still served "
                          "for {}",
                          conf::FormatDuration(delay)));
  auto timer = std::make_shared<asio::steady_timer>(acceptor_.get_executor(), delay);
  timer->async_wait([this, timer](boost::system::error_code) { Close(); });
}

void Server::Close() {
  closed_.store(true);
  asio::post(acceptor_.get_executor(), [this] {
    // Connections the system completed before the stop are served rather
    // than reset with the listener: their clients may have sent a request.
    boost::system::error_code ec;
    acceptor_.non_blocking(true, ec);
    while (!ec) {
      tcp::socket socket(NextLoop());
      acceptor_.accept(socket, ec);
      if (!ec) Adopt(std::move(socket));
    }
    acceptor_.close(ec);
  });
  {
    // Idle keep-alive connections close now (their clients send again on a
    // new connection); a new one gets a short grace for its first request.
    std::lock_guard<std::mutex> lock(sessions_mu_);
    for (const std::shared_ptr<Session>& s : sessions_) {
      asio::post(s->executor, [s] {
        if (!s->idle || s->socket == nullptr) return;
        boost::system::error_code ec;
        if (!s->fresh) {
          s->socket->cancel(ec);
          return;
        }
        auto grace = std::make_shared<asio::steady_timer>(s->executor, kFirstRequestGrace);
        grace->async_wait([s, grace](boost::system::error_code) {
          boost::system::error_code ec;
          if (s->idle && s->fresh && s->socket != nullptr) s->socket->cancel(ec);
        });
      });
    }
  }
  asio::co_spawn(GetExecutor(), Drain(), asio::detached);
}

void Server::Wait() {
  std::lock_guard<std::mutex> lock(wait_mu_);
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  if (stopping_.load()) {
    // The loop may have ended before the listener's close ran on it: no
    // connection may queue behind a listener nobody accepts from.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  // The health check answered 503 until the requests were done.
  for (std::unique_ptr<Server>* endpoint : {&diagnostics_, &prometheus_}) {
    if (*endpoint) {
      (*endpoint)->Stop();
      (*endpoint)->Wait();
    }
  }
}

Error Server::Serve() {
  asio::signal_set signals(*loops_.front(), SIGINT, SIGTERM);
  signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) Stop();
  });
  if (!started_.load()) {
    if (Error e = Start()) return e;
  }
  Wait();
  return Error();
}

asio::awaitable<void> Server::Drain() {
  std::chrono::milliseconds bound = options_.shutdown_timeout;
  if (bound.count() == 0) {
    bound = std::max<std::chrono::milliseconds>(std::chrono::seconds(5),
                                                std::chrono::milliseconds(conf_.Timeout + 1000));
  }
  auto until = std::chrono::steady_clock::now() + bound;
  for (auto* timer : {stat_timer_.get(), sample_timer_.get()}) {
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  for (const auto& hook : stop_hooks_) co_await hook();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (live_.load() > 0 && std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(kTuple);
  }
  if (live_.load() > 0) {
    logx::Write(logx::Level::kError, nullptr,
                fmt::format("stopped with {} connections or requests still open", live_.load()));
  }
  StopLoops();
}

asio::io_context& Server::NextLoop() {
  if (loops_.size() == 1) return *loops_.front();
  return *loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void Server::StopLoops() {
  for (const auto& loop : loops_) loop->stop();
}

asio::awaitable<void> Server::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(NextLoop(), kTuple);
    if (!ec) Adopt(std::move(socket));
    // Closed by Close, on the listener's loop.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors, for example: pause instead of spinning.
      logx::Write(logx::Level::kError, nullptr,
                  fmt::format("accept failed, error: {}", ec.message()));
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
  }
}

void Server::Adopt(tcp::socket socket) {
  if (open_.load() >= max_connections_) {
    Refuse(socket.native_handle());
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  open_.fetch_add(1);
  live_.fetch_add(1);
  asio::any_io_executor executor = socket.get_executor();
  asio::co_spawn(executor, RunSession(std::move(socket)), asio::detached);
}

void Server::Refuse(int fd) {
  // A fixed answer written without waiting: a full socket buffer just loses
  // it, which costs nothing while the server is over its bound.
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 24\r\nConnection: close\r\n\r\n503 service unavailable\n";
  if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    ::shutdown(fd, SHUT_WR);
  }
  const int64_t refused = refused_.fetch_add(1) + 1;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = last_refusal_log_.load();
  if (now - last >= std::chrono::steady_clock::duration(kRefusalLogEvery).count() &&
      last_refusal_log_.compare_exchange_strong(last, now)) {
    logx::Write(logx::Level::kError, nullptr,
                fmt::format("open connections at the bound of {}, refused with code 503 ({} "
                            "so far)",
                            max_connections_, refused));
  }
}

namespace {

// Sends an error answer and closes the connection, first reading (and
// dropping) what the client still sends so it gets the answer, not a reset.
// Ends the sending side, then reads and drops what the client still sends,
// up to `max_bytes` or kLingerTime, before the socket closes.
asio::awaitable<void> LingeringClose(beast::tcp_stream& stream, size_t max_bytes) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  char scratch[16384];
  size_t total = 0;
  while (total < max_bytes) {
    auto [rec, got] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
    total += got;
  }
  stream.expires_never();
}

// Puts the answer's head together as beast's serializer would write it:
// status line, the fields in their order, blank line.
void AppendHead(std::string& out, const HttpResponse& res) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  const char line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                       static_cast<char>('0' + version % 10), ' ',
                       static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                       static_cast<char>('0' + code % 10), ' '};
  out.append(line, sizeof line);
  const std::string_view reason = res.reason();
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& field : res.base()) {
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    out.append(name.data(), name.size());
    out.append(": ");
    out.append(value.data(), value.size());
    out.append("\r\n");
  }
  out.append("\r\n");
}

// Writes the answer, head and body in one send when the socket takes it all
// at once, as it mostly does; what it does not take is written under
// `timeout`. `head` is scratch space kept across the connection's answers.
asio::awaitable<boost::system::error_code> WriteAnswer(beast::tcp_stream& stream,
                                                       const HttpResponse& res, std::string& head,
                                                       std::chrono::milliseconds timeout) {
  head.clear();
  AppendHead(head, res);
  const std::string& body = res.body();
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::sendmsg(stream.socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    co_return boost::system::error_code(errno, boost::system::system_category());
  }
  size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
  if (sent == head.size() + body.size()) co_return boost::system::error_code();
  std::array<asio::const_buffer, 2> rest;
  if (sent < head.size()) {
    rest = {asio::buffer(head) + sent, asio::buffer(body)};
  } else {
    rest = {asio::const_buffer(), asio::buffer(body) + (sent - head.size())};
  }
  stream.expires_after(timeout);
  auto [ec, written] = co_await asio::async_write(stream, rest, kTuple);
  co_return ec;
}

asio::awaitable<void> AnswerAndClose(beast::tcp_stream& stream, HttpResponse res,
                                     std::chrono::milliseconds write_timeout,
                                     size_t linger_bytes = kLingerBytes) {
  res.keep_alive(false);
  res.prepare_payload();
  std::string head;
  if (co_await WriteAnswer(stream, res, head, write_timeout)) co_return;
  co_await LingeringClose(stream, linger_bytes);
}

}  // namespace

// Reads a streaming route's body from the connection, straight into the
// handler's buffer. Lives on the session's coroutine frame; the session does
// not go on before the handler has ended.
class Server::StreamBodyReader final : public BodyReader {
 public:
  StreamBodyReader(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                   http::request_parser<http::buffer_body>& parser,
                   std::chrono::milliseconds timeout)
      : stream_(stream), buffer_(buffer), parser_(parser), timeout_(timeout) {}

  asio::awaitable<errors::Result<size_t>> Read(std::span<char> out) override {
    errors::Result<size_t> r{0, Error()};
    while (!failure_ && !parser_.is_done() && r.value == 0 && !out.empty()) {
      if (expired_) {
        failure_ = Error::New("request body read cancelled");
        break;
      }
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      stream_.expires_after(timeout_);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kTuple);
      stream_.expires_never();
      if (ec == http::error::need_buffer) ec = {};
      r.value = out.size() - parser_.get().body().size;
      if (ec) {
        limit_exceeded_ = ec == http::error::body_limit;
        failure_ = Error::New("read request body failed, error: " + ec.message());
      }
    }
    if (r.value == 0) r.error = failure_;
    co_return r;
  }

  // The whole body was read, so the connection can carry the next request.
  bool finished() const { return parser_.is_done() && !failure_; }
  bool limit_exceeded() const { return limit_exceeded_; }
  // The request is answered without the handler: reading stops.
  void Expire() {
    expired_ = true;
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  std::chrono::milliseconds timeout_;
  Error failure_;
  bool limit_exceeded_ = false;
  bool expired_ = false;
};

bool Server::StreamsBody(const http::request_header<>& header) const {
  std::string_view target = header.target();
  if (target.empty() || target.front() != '/') return false;
  std::optional<std::vector<std::string>> segments =
      DecodedSegments(target.substr(0, target.find('?')));
  if (!segments) return false;
  Router<Entry>::Match m = router_.Find(header.method_string(), *segments);
  return m.handler != nullptr && m.handler->options.stream_body;
}

asio::awaitable<void> Server::RunSession(tcp::socket socket) {
  auto state = std::make_shared<Session>();
  state->executor = socket.get_executor();
  boost::system::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  const std::string remote_text = fmt::format("{}:{}", remote.address().to_string(), remote.port());
  beast::tcp_stream stream(std::move(socket));
  state->socket = &stream.socket();
  {
    std::lock_guard<std::mutex> lock(sessions_mu_);
    sessions_.insert(state);
  }
  const std::optional<uint64_t> limit = chain_->body_limit();
  auto ahead = std::make_shared<ReadAhead>(state->executor);
  try {
    beast::flat_buffer buffer;
    std::string head_scratch;
    for (;;) {
      // The header first; the body then goes whole into memory, or to the
      // handler as it arrives when the route streams it.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(options_.max_header_bytes);
      if (limit) {
        parser.body_limit(*limit);
      } else {
        parser.body_limit(boost::none);
      }
      if (closed_.load() && !state->fresh) break;
      if (buffer.size() == 0) {
        // Idle until the next request's first byte; a stop ends the wait.
        state->idle = true;
        const std::chrono::milliseconds idle_for =
            closed_.load() ? std::min<std::chrono::milliseconds>(kFirstRequestGrace,
                                                                 options_.idle_timeout)
                           : options_.idle_timeout;
        if (ahead->pending || ahead->done) {
          if (!ahead->done) {
            ahead->idle.expires_after(idle_for);
            ahead->idle.async_wait([ahead, socket = &stream.socket()](boost::system::error_code ec) {
              // Only while the session still waits: a late expiry must not
              // cancel what the next request does on the socket.
              if (ec || !ahead->waiter) return;
              socket->cancel(ec);
            });
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
                [&ahead](auto handler) {
                  using Handler = decltype(handler);
                  struct Waiter final : ReadAhead::Waiter {
                    explicit Waiter(Handler h) : handler(std::move(h)) {}
                    void Resume() override { std::move(handler)(); }
                    Handler handler;
                  };
                  ahead->waiter = std::make_unique<Waiter>(std::move(handler));
                },
                asio::use_awaitable);
            ahead->idle.cancel();
          }
          ahead->done = false;
          state->idle = false;
          if (ahead->ec) break;
          asio::buffer_copy(buffer.prepare(ahead->n), asio::buffer(ahead->bytes, ahead->n));
          buffer.commit(ahead->n);
        } else {
          stream.expires_after(idle_for);
          auto [iec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kTuple);
          state->idle = false;
          if (iec) break;
          buffer.commit(n);
        }
      }
      // Most heads arrive whole in one read and are parsed right here; a
      // head still coming in is read on, and a slow client gets this long
      // for the whole of it, however it trickles.
      boost::system::error_code rec;
      buffer.consume(parser.put(buffer.data(), rec));
      if (rec == http::error::need_more) {
        stream.expires_after(options_.header_timeout);
        auto [hec, got] = co_await http::async_read_header(stream, buffer, parser, kTuple);
        rec = hec;
      }
      auto started = std::chrono::steady_clock::now();
      if (rec) {
        if (rec == http::error::body_limit) {
          // The declared Content-Length is already over the limit.
          co_await AnswerAndClose(
              stream, Plain(http::status::payload_too_large, 11, "413 request entity too large\n"),
              options_.write_timeout, kLingerUnreadBody);
        } else if (rec == http::error::header_limit) {
          co_await AnswerAndClose(stream,
                                  Plain(http::status::request_header_fields_too_large, 11,
                                        "431 Request Header Fields Too Large"),
                                  options_.write_timeout);
        } else if (IsProtocolError(rec)) {
          co_await AnswerAndClose(stream, Plain(http::status::bad_request, 11, "400 Bad Request"),
                                  options_.write_timeout);
        }
        break;
      }
      state->fresh = false;
      unsigned version = parser.get().version();
      HttpRequest req;
      std::optional<http::request_parser<http::buffer_body>> stream_parser;
      if (parser.is_done()) {
        req = HttpRequest(std::move(parser.release().base()));
      } else {
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, version};
          stream.expires_after(options_.write_timeout);
          auto [wec, wn] = co_await http::async_write(stream, go_on, kTuple);
          if (wec) break;
        }
        if (StreamsBody(parser.get().base())) {
          stream_parser.emplace(std::move(parser));
          req = HttpRequest(stream_parser->get().base());
        }
      }
      if (!stream_parser && !parser.is_done()) {
        http::request_parser<http::string_body> body_parser(std::move(parser));
        stream.expires_after(options_.read_timeout);
        auto [bec, bn] = co_await http::async_read(stream, buffer, body_parser, kTuple);
        if (bec == http::error::body_limit) {
          co_await AnswerAndClose(
              stream,
              Plain(http::status::payload_too_large, version, "413 request entity too large\n"),
              options_.write_timeout, kLingerUnreadBody);
          break;
        }
        if (bec) {
          if (IsProtocolError(bec)) {
            co_await AnswerAndClose(stream,
                                    Plain(http::status::bad_request, version, "400 Bad Request"),
                                    options_.write_timeout);
          }
          break;
        }
        req = body_parser.release();
      }
      stream.expires_never();
      bool keep_alive = req.keep_alive();
      bool head = req.method() == http::verb::head;
      Call call;
      call.remote = &remote;
      call.remote_text = remote_text;
      call.method = req.method_string();
      call.target = req.target();
      call.agent = req[http::field::user_agent];

      std::optional<StreamBodyReader> reader;
      if (stream_parser) reader.emplace(stream, buffer, *stream_parser, options_.read_timeout);
      // With bytes of the next request already here, the read ahead would
      // be one read too many: a plain wait watches the client then. Named:
      // GCC 12 destroys a temporary argument of a coroutine in a co_await
      // expression twice.
      std::shared_ptr<ReadAhead> next_read;
      if (buffer.size() == 0 && !reader) next_read = ahead;
      co_await Dispatch(call, std::move(req), stream.socket(), reader ? &*reader : nullptr,
                        next_read);
      if (call.drop) {
        // The handler failed and Recover is off: no answer, the connection ends.
        break;
      }
      HttpResponse& res = call.response;
      bool close = !keep_alive || stopping_.load();
      if (reader && !reader->finished()) {
        // The rest of the body is still on the wire: no next request can be
        // read after it.
        close = true;
        if (reader->limit_exceeded()) {
          res = Plain(http::status::payload_too_large, version, "413 request entity too large\n");
        }
      }
      res.version(version);
      res.keep_alive(!close);
      res.prepare_payload();
      if (head) {
        // The length of the body a GET would get, without the body.
        size_t length = res.body().size();
        res.body().clear();
        res.content_length(length);
      }
      boost::system::error_code wec =
          co_await WriteAnswer(stream, res, head_scratch, options_.write_timeout);
      call.took = std::chrono::steady_clock::now() - started;
      chain_->Written(call);
      if (wec) {
        logx::Logger(call.ctx).Errorf("write response failed, error: {}", wec.message());
        break;
      }
      if (close) {
        if (reader && !reader->finished()) {
          co_await LingeringClose(stream, kLingerUnreadBody);
        } else {
          boost::system::error_code ignored;
          stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    logx::Write(logx::Level::kError, nullptr,
                fmt::format("connection failure, error: {}", e.what()));
  }
  state->socket = nullptr;
  {
    std::lock_guard<std::mutex> lock(sessions_mu_);
    sessions_.erase(state);
  }
  open_.fetch_sub(1);
  live_.fetch_sub(1);
}

namespace {

// Cancels the request's Context once the client closes its side while the
// handler runs; pipelined bytes end the watch without cancelling. A plain
// completion handler, no coroutine per request. The watch waits for
// readability and peeks past asio: a peek through asio that finds the end of
// the stream leaves asio taking the socket for drained, so the session's next
// read waits for an edge that never comes and a half-closed connection stays
// open until its timer.
void WatchClient(tcp::socket& socket, std::shared_ptr<Exchange> ex) {
  socket.async_wait(
      tcp::socket::wait_read, [&socket, ex = std::move(ex)](boost::system::error_code ec) {
        if (ec || !ex->waiting) return;
        char byte;
        ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          ex->rc.ctx().Cancel();
        }
      });
}

}  // namespace

asio::awaitable<void> Server::Dispatch(Call& call, HttpRequest req, tcp::socket& socket,
                                       StreamBodyReader* reader,
                                       const std::shared_ptr<ReadAhead>& ahead) {
  const unsigned version = req.version();
  std::string_view target = req.target();
  const size_t mark = target.find('?');
  std::string path(target.substr(0, mark));
  call.request = &req;
  call.version = version;
  call.path = path;
  call.streamed = reader != nullptr;
  if (!chain_->EnterEvery(call)) co_return;
  if (target.empty() || target.front() != '/') {
    call.response = Plain(http::status::bad_request, version, "400 Bad Request");
    co_return;
  }
  std::optional<std::vector<std::string>> segments = DecodedSegments(path);
  if (!segments) {
    call.response = Plain(http::status::bad_request, version, "400 Bad Request");
    co_return;
  }

  Router<Entry>::Match m = router_.Find(req.method_string(), *segments);
  if (m.handler == nullptr) {
    if (m.allowed.empty()) {
      call.response = Plain(http::status::not_found, version, "404 page not found\n");
      co_return;
    }
    call.response = Plain(http::status::method_not_allowed, version, "405 method not allowed\n");
    call.response.set(http::field::allow, fmt::format("{}", fmt::join(m.allowed, ", ")));
    co_return;
  }
  call.route = &m.handler->info;
  call.ctx = call.ctx.WithCancel();
  // The request is in flight from here: two requests can never both take
  // the last place under MaxConns.
  call.in_flight = in_flight_.fetch_add(1) + 1;
  if (!chain_->EnterRouted(call)) {
    in_flight_.fetch_sub(1);
    co_return;
  }
  std::string query(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
  const Context& ctx = call.ctx;

  asio::any_io_executor executor = socket.get_executor();
  auto ex = std::make_shared<Exchange>(executor, std::move(req), ctx, *call.remote);
  call.request = nullptr;
  ex->rc.path_ = std::move(path);
  call.path = ex->rc.Path();
  ex->rc.query_ = std::move(query);
  ex->rc.params_ = std::move(m.params);
  ex->rc.body_reader_ = reader;
  ex->release.armed = ex->rc.request().body().capacity() >= kLargeBodyBytes;
  live_.fetch_add(1);
  // The route table does not change while serving, so the handler stays put.
  const Handler* handler = &m.handler->handler;
  asio::co_spawn(
      executor,
      [this, ex, handler]() -> asio::awaitable<void> {
        try {
          co_await (*handler)(ex->rc);
        } catch (const std::exception& e) {
          ex->failure = e.what();
        } catch (...) {
          ex->failure = "unknown exception";
        }
        ex->done = true;
        ex->wake.cancel();
        in_flight_.fetch_sub(1);
        live_.fetch_sub(1);
      },
      asio::detached);
  // A streamed body keeps the socket readable: only the reads see the
  // client go.
  if (reader == nullptr) {
    if (ahead) {
      ahead->watcher = ex;
      ReadAhead::Start(socket, ahead);
    } else {
      WatchClient(socket, ex);
    }
  }

  if (!ex->done) {
    if (ctx.deadline()) {
      ex->wake.expires_at(*ctx.deadline());
    } else {
      ex->wake.expires_at(asio::steady_timer::time_point::max());
    }
    co_await ex->wake.async_wait(kTuple);
  }
  ex->waiting = false;
  if (ahead) {
    ahead->watcher.reset();
  } else {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }
  if (!ex->done) {
    // The deadline answers; the handler's own answer, when it comes, is dropped.
    ctx.Cancel();
    if (reader != nullptr) {
      // The handler reads from this connection: it must be done with it
      // before the session goes on.
      reader->Expire();
      while (!ex->done) {
        ex->wake.expires_at(asio::steady_timer::time_point::max());
        co_await ex->wake.async_wait(kTuple);
      }
    }
    call.outcome = Call::Outcome::kTimedOut;
    call.response = Plain(http::status::service_unavailable, version, "503 request timeout\n");
  } else if (!ex->failure.empty()) {
    logx::Logger(ctx).Errorf("handler failed, error: {}", ex->failure);
    call.outcome = Call::Outcome::kFailed;
    call.failure = std::move(ex->failure);
    call.drop = true;
  } else {
    call.outcome = Call::Outcome::kAnswered;
    call.response = std::move(ex->rc.response_);
  }
  chain_->Leave(call);
}

}  // namespace qel::rest
