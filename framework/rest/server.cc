/*
 * Accepts connections and spreads them over event loops with one thread each, and brings them to
 * an orderly stop. New checks the settings and sets up TLS, logging and tracing; routes are added
 * next, then Start binds the listener and starts the threads. Accept runs on the first loop and
 * passes sockets to Adopt, which refuses them at the bound or posts a session to the socket's
 * loop. Stop leads to Close, perhaps after a delay; Drain then waits for live_ to reach zero or
 * for its time to run out, and stops the loops so that Wait can join.
 */
#include "framework/rest/server.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <filesystem>
#include <limits>
#include <optional>

#include "framework/conf/conf.h"
#include "framework/log/core.h"
#include "framework/logx/logx.h"
#include "framework/rest/middleware/signature.h"
#include "framework/rest/middleware/trace.h"

namespace qel::rest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using errors::Error;

namespace {

// The accept loop and the signal wait read a failure as a value and decide themselves whether to
// go on; a throw would end their coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Open files kept out of the connection bound: log files, backend
// connections, the listener, the event loop's own descriptors.
constexpr uint64_t kReservedFiles = 256;
// Refusals over the connection bound log one line per this much time.
constexpr std::chrono::seconds kRefusalLogEvery{1};

// Settings whose behaviour the server does not have are refused unless they
// hold their default (or switch the feature off), so nobody believes them in
// force.
Error CheckSupported(const RestConf& c) {
  auto refuse = [](std::string_view setting, std::string_view why) {
    return Error::New(fmt::format("unsupported setting {}: {}", setting, why));
  };
  if (Error e = CheckSignatureConf(c.Signature)) return e;
  if (!c.MetricsUrl.empty() && !c.MetricsUrl.starts_with("http://")) {
    return refuse("MetricsUrl", "statistics are posted over http:// only");
  }
  return Error();
}

// Unrecognized values fall back instead of failing: the level to info, the encoding to JSON.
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
  // A negative length must not reach the cast, where it would become a huge size_t; it counts as
  // 0.
  o.max_content_length =
      c.Log.MaxContentLength > 0 ? static_cast<size_t>(c.Log.MaxContentLength) : 0;
  return o;
}

std::string HostName() {
  // Zeroed and one byte longer than what gethostname may fill, so a cut-off name still ends in a
  // null.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
  return name;
}

log::CoreOptions LogCoreOptions(const LogConf& c) {
  log::CoreOptions o;
  // Modes other than "console" write to files. In "volume" mode a Path of "logs" on the host "a1"
  // becomes "logs/a1"; other modes use Path as it is.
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

unsigned LoopThreads(const ServerOptions& options) {
  unsigned n = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  // hardware_concurrency may report 0, and the constructor and Start need a first loop to exist.
  return std::max(1u, n);
}

std::vector<std::unique_ptr<loop::EventLoop>> MakeLoops(unsigned n) {
  std::vector<std::unique_ptr<loop::EventLoop>> loops;
  // Held by pointer so that a loop's address stays the same while the vector grows and when it is
  // moved into the server.
  for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<loop::EventLoop>());
  return loops;
}

}  // namespace

// Lifts the soft limit to the hard one, which needs no privilege, and returns the limit then in
// force. If it cannot be read the result is 1024; if it cannot be raised the old soft limit is
// returned. An unlimited value becomes a finite 4294967295, so that Start can calculate with it.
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

errors::Result<std::unique_ptr<Server>> Server::New(const RestConf& conf, ServerOptions options) {
  if (options.endpoint) return {std::unique_ptr<Server>(new Server(conf, options)), Error()};
  if (Error e = CheckSupported(conf)) return {nullptr, e};
  std::unique_ptr<TlsContexts> tls;
  // True when just one of the two is set; both empty means plain HTTP.
  if (conf.CertFile.empty() != conf.KeyFile.empty()) {
    return {nullptr, Error::New("HTTPS not started: CertFile and KeyFile go together; set both "
                                "or neither")};
  }
  // The certificate is loaded before logging and tracing are configured, so a bad one fails
  // without having touched them.
  if (!conf.CertFile.empty()) {
    errors::Result<std::unique_ptr<TlsContexts>> loaded =
        TlsContexts::Load(conf.CertFile, conf.KeyFile, conf.Http2.Enabled);
    if (loaded.error) return {nullptr, Error::New("HTTPS not started: " + loaded.error.Text())};
    tls = std::move(loaded.value);
  }
  if (std::string e = log::Configure(LogCoreOptions(conf.Log)); !e.empty()) {
    return {nullptr, Error::New(e)};
  }
  logx::Setup(LogOptions(conf));
  if (Error e = trace::Install(TelemetryOptions(conf))) return {nullptr, e};
  std::unique_ptr<Server> server(new Server(conf, options));
  // Set before the caller gets the server, so no connection can be accepted without it.
  server->tls_ = std::move(tls);
  return {std::move(server), Error()};
}

Server::Server(RestConf conf, ServerOptions options)
    : conf_(std::move(conf)),
      options_(options),
      loops_(MakeLoops(LoopThreads(options_))),
      acceptor_(loops_.front()->get_executor()) {
  // Without a work guard an io_context returns from its run as soon as it has nothing to do, and a
  // quiet loop would end its thread.
  for (const auto& loop : loops_) keep_.push_back(asio::make_work_guard(loop->io()));
  // Off in every mode but pro.
  if (!options_.endpoint && conf_.Middlewares.Shedding && conf_.CpuThreshold > 0 &&
      conf_.Mode == "pro") {
    shedder_ = std::make_unique<Shedder>(conf_.CpuThreshold, options_.cpu_usage);
  }
  // Gets references to the server's counters and live_, and a null shedder when shedding is off.
  pipeline_ = std::make_unique<Pipeline>(
      conf_,
      ChainParts{.counters = &counters_,
                 .shedder = shedder_.get(),
                 .max_decoded_body_bytes = options_.max_decoded_body_bytes,
                 .endpoint = options_.endpoint},
      live_);
  sessions_ = std::make_unique<SessionHost>(options_, *pipeline_, live_);
  sessions_->http2 = conf.Http2.Enabled && !options_.endpoint;
  sessions_->http2_streams = static_cast<uint32_t>(conf.Http2.MaxConcurrentStreams);
  for (const auto& loop : loops_) sessions_->AddLoop(loop->io());
}

// Both calls may follow an earlier Stop and Wait, as after Serve: the second Stop returns at once
// and there are no threads left to join. Must not run on a loop's thread, which would then join
// itself.
Server::~Server() {
  Stop();
  Wait();
  if (metrics_registered_) metrics::Default().Remove(this);
}

Error Server::AddRoutes(std::vector<Route> routes, std::string_view prefix) {
  // Trailing slashes go because route paths bring their own: "/api/" becomes "/api", and "/"
  // becomes empty, which adds nothing.
  std::string base(prefix);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty() && base.front() != '/') {
    return Error::New("route prefix " + std::string(prefix) + " must begin with \"/\"");
  }
  // Stops at the first route that is refused; the routes before it stay registered.
  for (Route& r : routes) {
    if (Error e = pipeline_->Add(std::move(r), base)) return e;
  }
  return Error();
}

Error Server::Start() {
  // The flag is not reset when a later step fails, so a server whose start failed cannot be
  // started again.
  if (started_.exchange(true)) return Error::New("the server is already started");
  std::string where = fmt::format("{}:{}", conf_.Host, conf_.Port);
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  // A literal address needs no lookup. A host name is resolved here, blocking the caller, and the
  // first address found is the one used.
  asio::ip::address address = asio::ip::make_address(conf_.Host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<uint16_t>(conf_.Port));
  } else {
    tcp::resolver resolver(loops_.front()->io());
    auto results = resolver.resolve(conf_.Host, std::to_string(conf_.Port), ec);
    if (ec || results.empty()) {
      return Error::New(
          fmt::format("listen tcp {}: {}", where, ec ? ec.message() : "no address for the host"));
    }
    endpoint = results.begin()->endpoint();
  }
  acceptor_.open(endpoint.protocol(), ec);
  // Lets a restarted server bind while connections of the previous run still linger in TIME_WAIT.
  // Each step runs only if the one before succeeded, so ec keeps the first error.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New(fmt::format("listen tcp {}: {}", where, ec.message()));
  // Read back from the socket, because a configured port of 0 lets the system choose one.
  port_ = acceptor_.local_endpoint(ec).port();
  if (tls_) {
    logx::Write(logx::Level::kInfo, nullptr,
                fmt::format("serving HTTPS on {}, certificate {}", where, tls_->Describe()));
  }

  BoundThreadCaches();
  // The bound, not the process's file table, decides how many connections
  // stay open: past the file limit accept fails and nobody is answered.
  const uint64_t files = RaiseOpenFilesLimit();
  // Examples of the derived bound: with 1024 files, 1024 - 256 = 768 connections; with 400, which
  // is not above 512, half of them, 200. Halving keeps a small limit from leaving nothing, and
  // both ways give about 256 where they meet.
  max_connections_ =
      options_.max_connections != 0
          ? options_.max_connections
          : static_cast<size_t>(files > 2 * kReservedFiles ? files - kReservedFiles : files / 2);

  // Only queued here; accepting begins when the first loop's thread runs.
  asio::co_spawn(acceptor_.get_executor(), Accept(), asio::detached);
  for (const auto& loop : loops_) {
    threads_.emplace_back([this, loop = loop.get()] {
      // An exception that left the thread's function would end the process. It is logged instead
      // and the loop is entered again; a normal return, after StopLoops, ends the thread.
      for (;;) {
        try {
          loop->Run();
          return;
        } catch (const std::exception& e) {
          logx::Write(logx::Level::kError, nullptr,
                      fmt::format("event loop failure, error: {}", e.what()));
        }
      }
    });
  }
  if (!options_.endpoint) {
    // Runs with the loops already serving, so a failure has to take the usual way of stopping and
    // wait for it before it is reported.
    if (Error e = StartOperations()) {
      Stop();
      Wait();
      return e;
    }
  }
  return Error();
}

void Server::Stop() {
  // The first caller does the work and later ones return at once. Stop itself does not wait for
  // the end; Wait does.
  if (sessions_->stopping.exchange(true)) return;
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
  // The handler's copy of the pointer keeps the timer alive after Stop has returned.
  timer->async_wait([this, timer](boost::system::error_code) { Close(); });
}

void Server::Close() {
  sessions_->closed.store(true);
  // Posted because Accept uses the listener on its own loop, and the two must not touch it at
  // once.
  asio::post(acceptor_.get_executor(), [this] {
    // Connections the system completed before the stop are served rather
    // than reset with the listener: their clients may have sent a request.
    boost::system::error_code ec;
    // Makes accept return an error when the queue is empty, which ends the loop, instead of
    // blocking the event loop until another client connects.
    acceptor_.non_blocking(true, ec);
    while (!ec) {
      tcp::socket socket(NextLoop());
      acceptor_.accept(socket, ec);
      if (!ec) Adopt(std::move(socket));
    }
    // Also aborts the accept still pending in Accept, which ends that coroutine.
    acceptor_.close(ec);
  });
  sessions_->EndIdle();
  asio::co_spawn(GetExecutor(), Drain(), asio::detached);
}

void Server::Wait() {
  // A second caller waits here until the first has joined the threads, then finds the list empty.
  // Wait returns only after the loops have stopped, so it must not be called on one of their
  // threads.
  std::lock_guard<std::mutex> lock(wait_mu_);
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  if (sessions_->stopping.load()) {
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

void Server::CatchSignals() {
  if (signals_) return;
  signals_.emplace(loops_.front()->io(), SIGINT, SIGTERM);
  // Waits for one signal and is not renewed. The set stays registered, so a second SIGINT during
  // the stop does not kill the process by its default action.
  signals_->async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) Stop();
  });
  // Without HTTPS, SIGHUP keeps its default meaning.
  if (tls_) {
    // A set of its own, because this one is waited on again after each signal.
    hangup_.emplace(loops_.front()->io(), SIGHUP);
    asio::co_spawn(loops_.front()->io(), ReloadOnHangup(*hangup_), asio::detached);
  }
}

Error Server::Serve() {
  // Comes before Start, so that a signal arriving while the server starts leads to a stop rather
  // than to sudden death. A server started earlier by the caller is just waited for.
  CatchSignals();
  if (!started_.load()) {
    if (Error e = Start()) return e;
  }
  Wait();
  return Error();
}

asio::awaitable<void> Server::ReloadOnHangup(asio::signal_set& hangup) {
  for (;;) {
    auto [ec, signal] = co_await hangup.async_wait(kTuple);
    // The set was cancelled, so no further signal will come.
    if (ec) co_return;
    // Two small files, read on the loop: a reload is rare and an operator's
    // act, and connections already open are not touched.
    ReloadCertificate();
  }
}

// Adopt takes the current certificate for each connection it accepts, so a reload takes effect
// from the next connection on.
Error Server::ReloadCertificate() {
  if (!tls_) return Error::New("the server does not speak HTTPS");
  if (Error e = tls_->Reload()) {
    logx::Write(logx::Level::kError, nullptr,
                fmt::format("TLS certificate not reloaded, the one in force stays: {}", e.Text()));
    return e;
  }
  logx::Write(logx::Level::kInfo, nullptr,
              fmt::format("TLS certificate reloaded: {}", tls_->Describe()));
  return Error();
}

asio::awaitable<void> Server::Drain() {
  std::chrono::milliseconds bound = options_.shutdown_timeout;
  if (bound.count() == 0) {
    // With a Timeout of 3000 ms the bound is 5 s, as 4 s is less; with 10000 ms it is 11 s. The
    // extra second lets requests that run into their deadline still be answered.
    bound = std::max<std::chrono::milliseconds>(std::chrono::seconds(5),
                                                std::chrono::milliseconds(conf_.Timeout + 1000));
  }
  // Fixed before the hooks run, so the time they take is taken from the wait below; the hooks
  // themselves are not cut short.
  auto until = std::chrono::steady_clock::now() + bound;
  for (auto* timer : {stat_timer_.get(), sample_timer_.get()}) {
    // Asio timers must not be used from two threads at once, so each is cancelled on its own
    // executor.
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  for (const auto& hook : stop_hooks_) co_await hook();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Looks every 10 ms. live_ counts handlers as well as connections, so one that outlived its
  // deadline is waited for too.
  while (live_.load() > 0 && std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(kTuple);
  }
  if (live_.load() > 0) {
    logx::Write(logx::Level::kError, nullptr,
                fmt::format("stopped with {} connections or requests still open", live_.load()));
  }
  // Done even with connections left over; otherwise the threads would run on and Wait would not
  // return.
  StopLoops();
}

asio::io_context& Server::NextLoop() {
  if (loops_.size() == 1) return loops_.front()->io();
  // Deals the loops out in turn: with three loops, 0, 1, 2, 0. Relaxed order is enough, since the
  // number guards no other data.
  return loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io();
}

void Server::StopLoops() {
  for (const auto& loop : loops_) loop->Stop();
}

asio::awaitable<void> Server::Accept() {
  for (;;) {
    // The new socket belongs to the loop chosen here, while the listener stays on the first one.
    auto [ec, socket] = co_await acceptor_.async_accept(NextLoop(), kTuple);
    // Comes before the check for a closed listener, so a connection accepted in that moment is
    // still served.
    if (!ec) Adopt(std::move(socket));
    // Closed by Close, on the listener's loop.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors, for example: pause instead of spinning.
      logx::Write(logx::Level::kError, nullptr,
                  fmt::format("accept failed, error: {}", ec.message()));
      // At most about 20 attempts a second while the failure lasts, which leaves the loop time to
      // finish requests and free descriptors.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
  }
}

void Server::Adopt(tcp::socket socket) {
  // Both callers run on the listener's loop, so no other adoption can come between this check and
  // the count below.
  if (sessions_->open.load() >= max_connections_) {
    Refuse(socket.native_handle());
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  // Counted now rather than when the session starts, so Drain does not miss a connection whose
  // session is still queued.
  sessions_->open.fetch_add(1);
  live_.fetch_add(1);
  // Taken out first: the call below moves the socket into its handler, and the order in which
  // arguments are evaluated is not fixed.
  asio::any_io_executor executor = socket.get_executor();
  asio::post(executor,
             [this, socket = std::move(socket), tls = tls_ ? tls_->Current() : nullptr]() mutable {
               StartSession(std::move(socket), std::move(tls), *sessions_);
             });
}

void Server::Refuse(int fd) {
  // A fixed answer written without waiting: a full socket buffer just loses
  // it, which costs nothing while the server is over its bound.
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 24\r\nConnection: close\r\n\r\n503 service unavailable\n";
  // A TLS client expects a handshake, so plain text would mean nothing to it and the connection is
  // just closed. MSG_NOSIGNAL keeps a client that has already left from raising SIGPIPE, which
  // would end the process. The shutdown tells the client that the answer is complete.
  if (!tls_ && ::send(fd, kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    ::shutdown(fd, SHUT_WR);
  }
  const int64_t refused = refused_.fetch_add(1) + 1;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = last_refusal_log_.load();
  // Both sides are in the steady clock's own ticks. The exchange lets one caller have the
  // interval's line; refusals in between still show up in the total it prints.
  if (now - last >= std::chrono::steady_clock::duration(kRefusalLogEvery).count() &&
      last_refusal_log_.compare_exchange_strong(last, now)) {
    logx::Write(
        logx::Level::kError, nullptr,
        fmt::format("open connections at the bound of {}, {} ({} so far)", max_connections_,
                    tls_ ? "closed before the handshake" : "refused with code 503", refused));
  }
}

}  // namespace qel::rest
