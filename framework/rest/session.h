// One client connection of the HTTP server, from its accept to its close:
// the wait for each request, its head and body read under the limits and
// timers, the request handed to the pipeline, the answer written, and
// keep-alive or a lingering close as HTTP/1.1 asks. Modelled on Beast's
// coroutine servers: the session's coroutine owns the connection. One session
// code serves plain HTTP and HTTPS: it is generic over the stream, and over
// TLS it first does the handshake.
//
// A plain connection that waits for its next request keeps only a small
// record (its socket, peer and place in its loop's idle list): no coroutine,
// buffer, parser or timer. When bytes arrive it takes a workspace (stream,
// buffer, scratch) from its loop's pool for as long as it has requests to
// serve, then gives it back and waits again.
//
// A session runs on its connection's loop thread only. SessionHost is shared
// by the server's loops; its members are atomics, under its mutex, or, for a
// loop's own part (LoopSessions), touched on that loop only.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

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

// One loop's idle connections and workspace pool (session.cc).
class LoopSessions;

// What a server's sessions share with it.
class SessionHost {
 public:
  SessionHost(const ServerOptions& options, Pipeline& pipeline, std::atomic<int64_t>& live);
  ~SessionHost();

  // Gives `io` its part of the sessions: every loop connections are dealt
  // to, before any connection is (the list is read-only afterwards).
  void AddLoop(boost::asio::io_context& io);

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
  // The part of the loop running `executor`'s handlers; null for a loop not
  // added.
  LoopSessions* Loop(const boost::asio::any_io_executor& executor);
  // A connection has ended: counts it out.
  void Ended();
  // Flushes every loop's allocator cache, then asks for a release.
  void ReleaseAfterFlush();

 private:

  std::mutex mu_;
  std::unordered_set<std::shared_ptr<SessionState>> sessions_;
  std::vector<std::unique_ptr<LoopSessions>> loops_;
  // Open connections at their highest since memory was last given back.
  std::atomic<size_t> peak_{0};
};

// Serves an accepted plain connection to its end; counted in host.open and
// host.live by the caller, which it gives back when it ends. Call on the
// socket's loop.
void StartSession(boost::asio::ip::tcp::socket socket, SessionHost& host);
// The same over TLS with the context `tls`: the handshake first, within
// options.handshake_timeout; a plain-HTTP request is answered 400 and closed.
boost::asio::awaitable<void> RunSession(boost::asio::ip::tcp::socket socket,
                                        std::shared_ptr<boost::asio::ssl::context> tls,
                                        SessionHost& host);

}  // namespace qel::rest
