// One client connection of the HTTP server, from its accept to its close:
// the wait for each request, its head and body read under the limits and
// timers, the request handed to the pipeline, the answer written, and
// keep-alive or a lingering close as HTTP/1.1 asks. Modelled on Beast's
// coroutine servers: the session's coroutine owns the connection. One session
// code serves plain HTTP and HTTPS: it is generic over the stream, and over
// TLS it first does the handshake.
//
// A session runs on its connection's loop thread only. SessionHost is shared
// by the server's loops; its members are atomics or under its mutex.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "framework/rest/options.h"
#include "framework/rest/pipeline.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace qel::rest {

// What other threads see of one session: enough to end it while it idles.
struct SessionState {
  boost::asio::any_io_executor executor;
  // Touched only on the session's loop; null once the session has ended.
  boost::asio::ip::tcp::socket* socket = nullptr;
  // Waiting for (the headers of) the next request, or for the TLS handshake.
  bool idle = false;
  // No request has arrived yet.
  bool fresh = true;
};

// What a server's sessions share with it.
class SessionHost {
 public:
  SessionHost(const ServerOptions& options, Pipeline& pipeline, std::atomic<int64_t>& live)
      : options(options), pipeline(pipeline), live(live) {}

  const ServerOptions& options;
  Pipeline& pipeline;
  // Told to stop: answers close their connection.
  std::atomic<bool> stopping{false};
  // The listener is closed: idle connections end.
  std::atomic<bool> closed{false};
  // Sessions plus handlers still running; the stop waits for zero.
  std::atomic<int64_t>& live;
  // Connections open now.
  std::atomic<size_t> open{0};

  // Ends the idle sessions now; one that has not had its first request yet
  // gets a short grace for it (its client likely sent it already).
  void EndIdle();
  void Add(const std::shared_ptr<SessionState>& s);
  void Remove(const std::shared_ptr<SessionState>& s);

 private:
  std::mutex mu_;
  std::unordered_set<std::shared_ptr<SessionState>> sessions_;
};

// Serves an accepted connection to its end; counted in host.open and
// host.live by the caller, which it gives back when it ends.
boost::asio::awaitable<void> RunSession(boost::asio::ip::tcp::socket socket, SessionHost& host);
// The same over TLS with the context `tls`: the handshake first, within
// options.handshake_timeout; a plain-HTTP request is answered 400 and closed.
boost::asio::awaitable<void> RunSession(boost::asio::ip::tcp::socket socket,
                                        std::shared_ptr<boost::asio::ssl::context> tls,
                                        SessionHost& host);

}  // namespace qel::rest
