// The TLS stream on real loopback sockets against Asio's own TLS client:
// HTTP both ways through Beast, parking a connection and picking it up in
// another stream, the ends of a connection (close_notify, a bare TCP end, a
// reset, a plain-text peer), the deadline and cancellation.
#include "framework/rest/tls_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <csignal>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "framework/rest/testing/tls_loopback.h"

namespace qel::rest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using ClientStream = test::TlsLoopback::ClientStream;

// Bytes that show a misplaced or lost block: each position's own value.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

class TlsSocketTest : public ::testing::Test, public test::TlsLoopback {
 protected:
  // Both handshakes, which must succeed.
  void Handshake(TlsSocket& server, ClientStream& client) {
    const error_code ec = TlsLoopback::Handshake(server, client);
    ASSERT_FALSE(ec) << ec.message();
  }

  asio::io_context& ioc_ = io_context();
};

// Echoes the body of each request in its answer.
asio::awaitable<void> Echo(TlsSocket& server, beast::flat_buffer& buffer, int requests) {
  for (int i = 0; i < requests; ++i) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [rec, got] = co_await http::async_read(server, buffer, parser, kTuple);
    EXPECT_FALSE(rec) << rec.message();
    if (rec) co_return;
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = std::move(parser.get().body());
    res.prepare_payload();
    auto [wec, sent] = co_await http::async_write(server, res, kTuple);
    EXPECT_FALSE(wec) << wec.message();
  }
}

// Sends each body and checks that it comes back whole.
asio::awaitable<void> Ask(ClientStream& client, std::vector<size_t> sizes) {
  beast::flat_buffer buffer;
  for (size_t size : sizes) {
    http::request<http::string_body> req{http::verb::post, "/echo", 11};
    req.body() = Pattern(size);
    req.prepare_payload();
    auto [wec, sent] = co_await http::async_write(client, req, kTuple);
    EXPECT_FALSE(wec) << wec.message();
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [rec, got] = co_await http::async_read(client, buffer, parser, kTuple);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_TRUE(parser.get().body() == req.body()) << "size " << size;
  }
}

TEST_F(TlsSocketTest, CarriesHttpBothWaysThroughBeast) {
  TlsSocket server(ioc_.get_executor());
  ClientStream client = Connect(server);
  Handshake(server, client);
  // One byte, a record's worth and one more, and bodies of many records
  // each way.
  const std::vector<size_t> sizes = {1, 16384, 16385, 6 << 20};
  beast::flat_buffer buffer;
  RunToEnd(Echo(server, buffer, static_cast<int>(sizes.size())), Ask(client, sizes));
  EXPECT_STREQ(SSL_get_version(server.native_handle()), "TLSv1.3");
}

TEST_F(TlsSocketTest, ParkedConnectionGoesOnInAnotherStream) {
  auto first = std::make_unique<TlsSocket>(ioc_.get_executor());
  ClientStream client = Connect(*first);
  Handshake(*first, client);
  beast::flat_buffer buffer;
  auto server_side = [&]() -> asio::awaitable<void> {
    co_await Echo(*first, buffer, 1);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_FALSE(first->has_pending());
    auto [socket, ssl] = first->Detach();
    EXPECT_FALSE(first->attached());
    EXPECT_EQ(SSL_get_rbio(ssl), nullptr);
    // The first stream goes; nothing of the connection goes with it.
    first.reset();
    TlsSocket second(ioc_.get_executor());
    second.Attach(std::move(socket), ssl);
    EXPECT_TRUE(second.attached());
    tcp::no_delay no_delay;
    second.socket().get_option(no_delay);
    EXPECT_TRUE(no_delay.value());
    co_await Echo(second, buffer, 2);
  };
  RunToEnd(server_side(), Ask(client, {100, 200000, 5}));
}

TEST_F(TlsSocketTest, PeerEndsAreToldApart) {
  struct Case {
    const char* name;
    bool close_notify;
    error_code want;
  };
  const Case cases[] = {
      {"close_notify", true, asio::error::eof},
      {"TCP end alone", false, ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSocket server(ioc_.get_executor());
    ClientStream client = Connect(server);
    Handshake(server, client);
    auto server_side = [&]() -> asio::awaitable<void> {
      char byte;
      auto [ec, n] = co_await server.async_read_some(asio::buffer(&byte, 1), kTuple);
      EXPECT_EQ(ec, c.want) << ec.message();
      if (c.close_notify) {
        // The client's close_notify came: ours goes out without waiting.
        auto [sec] = co_await server.async_shutdown(kTuple);
        EXPECT_FALSE(sec) << sec.message();
      }
    };
    auto client_side = [&]() -> asio::awaitable<void> {
      if (c.close_notify) {
        // Ends once the server's close_notify comes back.
        auto [ec] = co_await client.async_shutdown(kTuple);
        EXPECT_FALSE(ec) << ec.message();
      } else {
        // FIN alone: a close would reset, the session tickets being unread.
        client.next_layer().shutdown(tcp::socket::shutdown_send);
      }
    };
    RunToEnd(server_side(), client_side());
  }
}

TEST_F(TlsSocketTest, ShutdownWaitsForThePeersCloseNotifyUnlessMarkedReceived) {
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked received" : "waits");
    TlsSocket server(ioc_.get_executor());
    ClientStream client = Connect(server);
    Handshake(server, client);
    bool server_done = false;
    auto server_side = [&]() -> asio::awaitable<void> {
      if (marked) SSL_set_shutdown(server.native_handle(), SSL_RECEIVED_SHUTDOWN);
      auto [ec] = co_await server.async_shutdown(kTuple);
      EXPECT_FALSE(ec) << ec.message();
      server_done = true;
    };
    auto client_side = [&]() -> asio::awaitable<void> {
      char byte;
      auto [ec, n] = co_await client.async_read_some(asio::buffer(&byte, 1), kTuple);
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      // Unmarked, the server is still waiting for this side's close_notify.
      EXPECT_EQ(server_done, marked);
      if (!marked) {
        // Data after the server's close_notify is dropped while it waits.
        auto [wec, n] = co_await asio::async_write(client, asio::buffer(Pattern(1 << 20)), kTuple);
        EXPECT_FALSE(wec) << wec.message();
        auto [sec] = co_await client.async_shutdown(kTuple);
        EXPECT_FALSE(sec) << sec.message();
      }
    };
    RunToEnd(server_side(), client_side());
    EXPECT_TRUE(server_done);
  }
}

// A read that ends by the deadline or by a cancel takes nothing: the bytes
// that come later go to the next read.
TEST_F(TlsSocketTest, DeadlineAndCancelEndAReadAndLoseNothing) {
  struct Case {
    const char* name;
    bool cancel;
    error_code want;
  };
  const Case cases[] = {
      {"deadline", false, beast::error::timeout},
      {"cancel", true, asio::error::operation_aborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSocket server(ioc_.get_executor());
    ClientStream client = Connect(server);
    Handshake(server, client);
    bool ended = false;
    auto server_side = [&]() -> asio::awaitable<void> {
      char got[16];
      if (!c.cancel) server.expires_after(30ms);
      auto [ec, n] = co_await server.async_read_some(asio::buffer(got), kTuple);
      EXPECT_EQ(ec, c.want) << ec.message();
      ended = true;
      server.expires_never();
      auto [ec2, n2] = co_await server.async_read_some(asio::buffer(got), kTuple);
      EXPECT_FALSE(ec2) << ec2.message();
      EXPECT_EQ(std::string(got, n2), "late");
    };
    auto client_side = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(ioc_);
      if (c.cancel) {
        timer.expires_after(50ms);
        co_await timer.async_wait(asio::use_awaitable);
        EXPECT_FALSE(ended);
        server.socket().cancel();
      }
      // However slow the machine, the read ends before this side writes.
      for (int i = 0; i < 1000 && !ended; ++i) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(ended);
      co_await asio::async_write(client, asio::buffer(std::string_view("late")),
                                 asio::use_awaitable);
    };
    RunToEnd(server_side(), client_side());
  }
}

TEST_F(TlsSocketTest, DeadlinePassedBeforeTheReadEndsItToo) {
  TlsSocket server(ioc_.get_executor());
  ClientStream client = Connect(server);
  Handshake(server, client);
  server.expires_after(1ms);
  asio::steady_timer timer(ioc_, 20ms);
  timer.wait();
  ioc_.restart();
  ioc_.poll();
  // A plain callback: completion comes from the loop, never from the call.
  bool called = false;
  error_code got;
  char byte;
  server.async_read_some(asio::buffer(&byte, 1), [&](error_code ec, size_t) {
    called = true;
    got = ec;
  });
  EXPECT_FALSE(called);
  ioc_.restart();
  ioc_.run();
  EXPECT_TRUE(called);
  EXPECT_EQ(got, beast::error::timeout);
}

// As with a socket: the pending read ends, and neither it nor the deadline's
// timer touches what went with the stream.
TEST_F(TlsSocketTest, StreamDestroyedWithAReadPendingEndsTheRead) {
  auto server = std::make_unique<TlsSocket>(ioc_.get_executor());
  ClientStream client = Connect(*server);
  Handshake(*server, client);
  server->expires_after(1h);
  bool called = false;
  error_code got;
  char byte;
  server->async_read_some(asio::buffer(&byte, 1), [&](error_code ec, size_t) {
    called = true;
    got = ec;
  });
  ioc_.restart();
  ioc_.poll();
  EXPECT_FALSE(called);
  server.reset();
  ioc_.restart();
  ioc_.run();
  EXPECT_TRUE(called);
  EXPECT_EQ(got, asio::error::operation_aborted) << got.message();
}

TEST_F(TlsSocketTest, ResetPeerFailsTheWriteWithoutSigpipe) {
  // The default action, so a SIGPIPE would end the test program.
  std::signal(SIGPIPE, SIG_DFL);
  TlsSocket server(ioc_.get_executor());
  ClientStream client = Connect(server);
  Handshake(server, client);
  const linger reset{1, 0};
  ::setsockopt(client.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  client.next_layer().close();
  auto server_side = [&]() -> asio::awaitable<void> {
    // The first send after the reset fails with ECONNRESET, the next ones
    // with EPIPE, which is where a SIGPIPE would come.
    const std::string block = Pattern(1 << 20);
    std::vector<error_code> failures;
    for (int i = 0; i < 64 && failures.size() < 3; ++i) {
      auto [ec, n] = co_await asio::async_write(server, asio::buffer(block), kTuple);
      if (ec) failures.push_back(ec);
    }
    EXPECT_EQ(failures.size(), 3u);
    for (const error_code& ec : failures) {
      EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
          << ec.message();
    }
  };
  RunToEnd(server_side());
}

TEST_F(TlsSocketTest, PlainTextPeerFailsTheHandshake) {
  TlsSocket server(ioc_.get_executor());
  ClientStream client = Connect(server);
  asio::write(client.next_layer(), asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));
  auto server_side = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await server.async_handshake(kTuple);
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
  };
  RunToEnd(server_side());
}

}  // namespace
}  // namespace qel::rest
