// The HTTP/1.1 server: its listener, its event loops (one per thread), the
// connection bound, the graceful stop on SIGTERM/SIGINT, and the operators'
// side (statistics line, Prometheus and diagnostics endpoints). Connections
// are sessions (session.h), HTTPS ones when CertFile and KeyFile are set,
// whose certificate is read again on SIGHUP (tls_context.h); requests go
// through the pipeline (pipeline.h).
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
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/errors/error.h"
#include "framework/loop/loop.h"
#include "framework/rest/config.h"
#include "framework/rest/handler.h"
#include "framework/rest/middleware/middleware.h"
#include "framework/rest/middleware/shedding.h"
#include "framework/rest/options.h"
#include "framework/rest/pipeline.h"
#include "framework/rest/session.h"
#include "framework/rest/tls_context.h"

namespace qel::rest {

// Raises the soft limit of open files to the hard limit and returns the soft
// limit in force afterwards.
uint64_t RaiseOpenFilesLimit();

class Server {
 public:
  // Checks the settings (refusing those whose behaviour is not available),
  // reads and checks the certificate and key when CertFile and KeyFile are
  // set, and sets up the server log from the `Log` block.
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
  // The switched-on middleware units, in the order requests pass them.
  const std::vector<std::string_view>& Middlewares() const { return pipeline_->chain().names(); }
  // Turns the health path to 503 and, after DevServer.DrainDelay (still
  // accepting and serving meanwhile), stops accepting, lets running requests
  // finish (within the shutdown bound), then lets Wait return. Safe from any
  // thread, more than once.
  void Stop();
  // Blocks until the server has stopped and its threads have ended.
  void Wait();
  // Start (unless started already), then Stop on SIGTERM or SIGINT, then Wait.
  // Over HTTPS, SIGHUP reads the certificate and key again (ReloadCertificate).
  errors::Error Serve();
  // Takes those signals from now on, as Serve does. A program that announces
  // the server before Serve calls this first, so a signal sent on the
  // announcement cannot end the process by its default action. More than
  // once does nothing more.
  void CatchSignals();
  // Whether the server speaks HTTPS.
  bool tls() const { return tls_ != nullptr; }
  // Reads CertFile and KeyFile again: connections accepted from now on use
  // the new pair, open ones keep theirs. A pair that fails the checks of
  // start-up leaves the one in force; the error says why. Logs either
  // outcome. Safe from any thread.
  errors::Error ReloadCertificate();

  // Work the stop awaits on the event loop once the listener is closed,
  // before it waits for running requests: background loops end here, while
  // the loop they run on still runs. Add before Start.
  void OnStop(std::function<boost::asio::awaitable<void>()> hook) {
    stop_hooks_.push_back(std::move(hook));
  }

 private:
  Server(RestConf conf, ServerOptions options);

  boost::asio::awaitable<void> Accept();
  // Reloads the certificate on each SIGHUP until the signal set is cancelled.
  boost::asio::awaitable<void> ReloadOnHangup(boost::asio::signal_set& hangup);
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
  // Answers 503 and closes a connection over the bound, without a session
  // (over TLS it closes without an answer: there is no handshake to send one).
  void Refuse(int fd);

  // The operators' side (operations.cc).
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
  // Set when the server speaks HTTPS.
  std::unique_ptr<TlsContexts> tls_;
  // One event loop per thread. Connections are dealt to the loops in turn
  // and stay on theirs, so no connection needs a strand and a handler's
  // memory is freed on the thread that made it. Each loop also takes the
  // answers of the backend calls its handlers make (loop.h).
  std::vector<std::unique_ptr<loop::EventLoop>> loops_;
  // Keeps each loop running while it has no connection.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_;
  std::atomic<size_t> next_loop_{0};
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> started_{false};
  // Sessions plus handlers still running; the stop waits for zero.
  std::atomic<int64_t> live_{0};
  // The bound of open connections (set by Start) and the refusals over it.
  size_t max_connections_ = 0;
  std::atomic<int64_t> refused_{0};
  std::atomic<int64_t> last_refusal_log_{0};
  std::mutex wait_mu_;
  // The totals the statistics line reads.
  Counters counters_;
  std::atomic<uint64_t> cpu_ns_at_stat_{0};
  // Set when load shedding is on.
  std::unique_ptr<Shedder> shedder_;
  std::unique_ptr<Pipeline> pipeline_;
  std::unique_ptr<SessionHost> sessions_;
  std::unique_ptr<boost::asio::steady_timer> sample_timer_;
  bool metrics_registered_ = false;
  std::unique_ptr<boost::asio::steady_timer> stat_timer_;
  std::unique_ptr<Server> diagnostics_;
  std::unique_ptr<Server> prometheus_;
  std::vector<std::function<boost::asio::awaitable<void>()>> stop_hooks_;
  // Set by CatchSignals; on the first loop, so declared after it.
  std::optional<boost::asio::signal_set> signals_;
  std::optional<boost::asio::signal_set> hangup_;
};

}  // namespace qel::rest
