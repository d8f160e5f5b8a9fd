// One client connection of the HTTP server, from its accept to its close:
// the wait for each request, its head and body read under the limits and
// timers, the request handed to the pipeline, the answer written, and
// keep-alive or a lingering close as HTTP/1.1 asks. One session code serves
// plain HTTP and HTTPS: it is generic over the stream, and over TLS it first
// does the handshake.
//
// A connection that waits for its next request keeps only a small record
// (its socket, peer and place in its loop's idle list; over TLS its OpenSSL
// state, whose record buffers are released): no coroutine, buffer, parser or
// timer. When bytes arrive it takes a workspace (stream, buffer, scratch)
// from its loop's pool and serves requests on a coroutine for as long as
// they come without a pause, then gives the workspace back and waits again.
//
// A connection runs on its loop's thread only. SessionHost is shared by the
// server's loops: its members are atomics or set before serving, and each
// loop's own part (LoopSessions) is touched on that loop only.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/rest/options.h"
#include "framework/rest/pipeline.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace qel::rest {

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
  // HTTP/2 is spoken (by ALPN over TLS, with prior knowledge when plain),
  // with at most this many streams open on a connection. Set before serving.
  bool http2 = false;
  uint32_t http2_streams = 100;

  // Ends the idle sessions now; one that has not had its first request yet
  // gets a short grace for it (its client likely sent it already).
  void EndIdle();
  // The part of the loop running `executor`'s handlers; null for a loop not
  // added.
  LoopSessions* Loop(const boost::asio::any_io_executor& executor);
  // A connection has ended: counts it out.
  void Ended();
  // Flushes every loop's allocator cache, then asks for a release.
  void ReleaseAfterFlush();

 private:
  std::vector<std::unique_ptr<LoopSessions>> loops_;
  // Open connections at their highest since memory was last given back.
  std::atomic<size_t> peak_{0};
};

// Serves an accepted connection to its end, over TLS with the context `tls`
// when it is set (the handshake first, within options.handshake_timeout; a
// plain-HTTP request is answered 400 and closed); counted in host.open and
// host.live by the caller, which it gives back when it ends. Call on the
// socket's loop.
void StartSession(boost::asio::ip::tcp::socket socket,
                  std::shared_ptr<boost::asio::ssl::context> tls, SessionHost& host);

}  // namespace qel::rest
