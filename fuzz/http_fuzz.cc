// The HTTP request reader as the server runs it: each input is sent as the
// bytes of one connection to a live server on loopback (request line,
// headers, bodies, pipelined requests, gzip, Expect), after which the client
// closes its side. The server must answer or close, and end the connection
// promptly once the client has gone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/rest/server.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace qel;

uint16_t port = 0;

boost::asio::awaitable<void> Item(rest::RequestContext& rc) {
  rc.Write(rest::http::status::ok, "text/plain", rc.PathParam("id") + std::string(rc.RawQuery()));
  co_return;
}

boost::asio::awaitable<void> Echo(rest::RequestContext& rc) {
  rc.Write(rest::http::status::ok, "application/octet-stream", rc.request().body());
  co_return;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rest::RestConf conf;
  conf.Name = "fuzz";
  conf.Host = "127.0.0.1";
  conf.Port = 0;
  conf.MaxBytes = 64 * 1024;
  conf.Log.Level = "severe";
  conf.Middlewares.Log = false;
  // The diagnostics server's fixed port would clash with services and tests
  // running beside the campaign.
  conf.DevServer.Enabled = false;
  rest::ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(2000);
  options.read_timeout = std::chrono::milliseconds(2000);
  options.threads = 2;
  auto made = rest::Server::New(conf, options);
  if (made.error) abort();
  // Lives until the process exits; a stop at exit would only slow the run.
  rest::Server* server = made.value.release();
  if (server->AddRoutes({{"GET", "/items/:id", Item},
                         {"POST", "/items/:id", Echo},
                         {"PUT", "/items/:id/:part", Echo}},
                        "/v1")) {
    abort();
  }
  if (server->Start()) abort();
  port = server->Port();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Longer than any timer of the server: silence past it is a hang.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Each closed connection leaves its address pair waiting for a minute; at
  // hundreds of inputs a second one source address runs out of ports, so the
  // inputs take turns over 127.0.0.2 to 127.0.0.254.
  static uint32_t turn = 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + turn++ % 253);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) abort();
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // An interrupted connect goes on by itself.
    if (errno == EINTR || errno == EALREADY) continue;
    if (errno == EISCONN) break;
    fprintf(stderr, "connect failed: %s\n", strerror(errno));
    abort();
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    // libFuzzer's timeout alarm ends a call with a socket timeout early.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early, which it may
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) break;
      fprintf(stderr, "the server kept the connection of a gone client open\n");
      abort();
    }
  }
  ::close(fd);
  return 0;
}
