/*
 * Runs the HTTP server mostly end to end: a test edits TestConf, adds routes, starts the server on
 * a free loopback port and talks to it with the blocking Client over real sockets. Handlers run on
 * the server's loop threads while the test body runs on its own, so what both touch is atomic,
 * guarded by a mutex or handed over through Signal. Tests that read log lines install a logx sink
 * over their own string, end the server, take the sink away and only then look at the string.
 * Settings checks and the breaker tests work without any socket.
 */
#include "framework/rest/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/log/core.h"
#include "framework/logx/logx.h"
#include "framework/metrics/metrics.h"
#include "framework/rest/testing/gzip.h"

namespace qel::rest {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Response = http::response<http::string_body>;
using test::Gzip;

// A blocking client over a real socket, able to send malformed bytes.
class Client {
 public:
  // Connects at once and throws boost::system::system_error when nobody listens.
  // DrainDelayKeepsServingWhileHealthAnswers503 relies on that throw to show that the port is
  // closed after the stop.
  explicit Client(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // A write error is dropped on purpose: the server may refuse a request and close while its body
  // is still being sent, and what matters then is the answer. The outcome is judged by the Read or
  // Closed that follows.
  void Send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }

  // Closes the sending side only, as a client that has said all it will.
  void CloseSending() {
    boost::system::error_code ec;
    // Only the sending half ends, so the server sees end of file while its answer can still travel
    // back. The error_code overload keeps a connection that is already gone from throwing here.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }

  // True when the server ends the connection within `limit`, whatever it
  // answers first. (Reads through asio wait on despite SO_RCVTIMEO.)
  bool EndsWithin(std::chrono::milliseconds limit) {
    // The deadline is fixed once and the time left is worked out again on each round, so a server
    // that keeps trickling bytes cannot stretch the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{socket_.native_handle(), POLLIN, 0};
      // The cast to milliseconds cuts fractions off, so less than 1 ms left counts as 0 and ends
      // the wait. A negative value must not reach poll, which would take it as "wait for ever".
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      // MSG_DONTWAIT because poll may report a socket readable that then has nothing to give; a
      // blocking recv would wait past the limit.
      ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      // Nothing to read yet and an interrupted call go round again. A reset counts as the end of
      // the connection too, since a server that closes with unread input makes the kernel send a
      // reset in place of an orderly end.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return errno == ECONNRESET;
    }
  }

  // One answer, or nullopt when the connection ends first.
  std::optional<Response> Read(bool head = false) {
    // Each answer gets a fresh parser, while buffer_ lives on between calls: one read from the
    // socket may bring the start of the next answer along, and those bytes must be there for the
    // next Read.
    http::response_parser<http::string_body> parser;
    // The answer to HEAD announces a Content-Length but carries no body. Without the skip the
    // parser would wait for bytes that never come.
    parser.skip(head);
    // Beast bounds response bodies by default; the 24 MiB answer of
    // WritesAnswersLargerThanTheSocketTakesAtOnce needs the bound lifted.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  // Use `head` exactly when the request is a HEAD, as the parser cannot tell that from the answer.
  // The result is empty when the server closes without a complete answer, so callers test it
  // before they look inside.
  std::optional<Response> Ask(std::string_view bytes, bool head = false) {
    Send(bytes);
    return Read(head);
  }

  // True when the server closed the connection (no more bytes come).
  bool Closed() {
    char c;
    boost::system::error_code ec;
    // Reads from the socket itself, past buffer_, and blocks until a byte or the end arrives. One
    // byte makes the result false, so a test that expects true also states that the server sent
    // nothing more before it closed.
    size_t n = socket_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

 private:
  // Declared before socket_, which is built on it and must be destroyed before it.
  asio::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// `extra` holds whole header lines, each with its own CRLF, because the CRLF added after it is the
// empty line that ends the head. Get("/x", "Connection: close\r\n") thus gives three header lines
// and the blank one; an `extra` without its CRLF would leave the head unfinished.
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// Content-Length is taken from `body` as passed, so a compressed body is announced by its
// compressed size, and an empty one sends "Content-Length: 0". As in Get, `extra` needs a CRLF
// after each of its lines.
std::string Post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

// A one-shot event a handler raises and a test waits for, within a bound.
class Signal {
 public:
  void Raise() {
    // The flag changes under the mutex, so a waiter that has just found it false cannot fall
    // asleep after the notification and miss it. The flag then stays up: a WaitFor that starts
    // later returns at once.
    std::lock_guard<std::mutex> lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  // Whether it was raised within `limit`.
  bool WaitFor(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers both a raise that came before the wait and wake-ups without a cause. On
    // a timeout the result is the flag's value at that moment.
    return cv_.wait_for(lock, limit, [this] { return raised_; });
  }
  // Needed before a second use, as an earlier raise would otherwise satisfy the next WaitFor. Call
  // it when no earlier handler can still raise the event.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    raised_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  // Waits on a timer of the coroutine's own executor, so the event loop serves other connections
  // meanwhile; a blocking sleep in a handler would hold up everything else on that loop thread.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple turns a cancelled wait into a returned error code in place of an exception. The code
  // is ignored, so a cancelled Sleep simply ends early.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Answers with the method, path parameters, query and body it got.
Handler Echo(std::string name) {
  // The coroutine reads `name` from the lambda object, not from a copy of its own, so the stored
  // handler has to outlive the calls it started.
  return [name](RequestContext& rc) -> asio::awaitable<void> {
    std::string text = name + " " + std::string(rc.request().method_string());
    // Builds the text the route tests compare, part by part and only with parts that are present:
    // GET /v1/contracts/c%201 on the route "contract" gives "contract GET contract_id=c 1", with
    // the path parameter already decoded.
    for (const auto& [k, v] : rc.PathParams()) text += " " + k + "=" + v;
    if (!rc.RawQuery().empty()) text += " ?" + std::string(rc.RawQuery());
    if (!rc.request().body().empty()) text += " body=" + rc.request().body();
    rc.Write(http::status::ok, "text/plain", text);
    co_return;
  };
}

// The base settings of the tests. Port 0 lets the system pick a free port, read back through
// Server::Port, so servers of several tests never ask for the same one. The level "error" keeps
// access lines out; tests that look for those lines raise it to "info".
RestConf TestConf() {
  RestConf c;
  c.Name = "test";
  c.Host = "127.0.0.1";
  c.Port = 0;
  c.Log.Level = "error";
  // The diagnostics endpoint's fixed port would collide between tests.
  c.DevServer.Enabled = false;
  return c;
}

// Holds one server per test; the tests that need other set-up steps fill server_ themselves and
// still get its teardown and port().
class ServerTest : public ::testing::Test {
 protected:
  void Start(RestConf conf, std::vector<Route> routes, ServerOptions options = {},
             std::function<asio::awaitable<void>()> stop_hook = nullptr) {
    // Replaces whatever thread count the caller's options carry, so fixture tests run with two
    // event loops and successive connections are dealt to different ones.
    options.threads = 2;
    auto made = Server::New(conf, options);
    // A failed ASSERT only leaves the function it stands in, and that function has to return void;
    // this is why Start yields nothing and the server is reached through server_.
    ASSERT_FALSE(made.error) << made.error.Text();
    server_ = std::move(made.value);
    // Has to come before Start, since the hooks are a plain vector that the stop walks through on
    // the event loop.
    if (stop_hook) server_->OnStop(std::move(stop_hook));
    ASSERT_FALSE(server_->AddRoutes(std::move(routes)));
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override { server_.reset(); }
  uint16_t port() const { return server_->Port(); }

  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, RoutesGroupsParametersAndUnknownPaths) {
  // Built by hand and not through the fixture's Start, because the routes come in several groups
  // with different prefixes.
  auto made = Server::New(TestConf(), ServerOptions{.threads = 2});
  ASSERT_FALSE(made.error);
  server_ = std::move(made.value);
  ASSERT_FALSE(server_->AddRoutes({{"DELETE", "/node", Echo("remove")},
                                   {"GET", "/nodes", Echo("get")},
                                   {"PUT", "/nodes", Echo("update")}},
                                  "/v1"));
  // This prefix ends in a slash and the route paths begin with one. The requests below use a
  // single slash ("/v1/contracts/c1/accept"), so the join must not leave two.
  ASSERT_FALSE(server_->AddRoutes({{"GET", "/:contract_id", Echo("contract")},
                                   {"PUT", "/:contract_id/accept", Echo("accept")},
                                   {"POST", "/trust", Echo("trust")}},
                                  "/v1/contracts/"));
  // Puts the literal "trust" at the position where the previous group has the parameter
  // :contract_id. Both stay reachable: POST /v1/contracts/trust/accept takes this route, while PUT
  // on the same path has only the parameter route to go to.
  ASSERT_FALSE(
      server_->AddRoutes({{"POST", "/accept", Echo("trust-accept")}}, "/v1/contracts/trust"));
  ASSERT_FALSE(server_->AddRoutes({{"GET", "/invokes/:node_id", Echo("proxy")},
                                   {"POST", "/invokes/:node_id", Echo("proxy")},
                                   {"HEAD", "/invokes/:node_id", Echo("proxy")}},
                                  "/v1"));
  ASSERT_FALSE(server_->Start());

  struct Case {
    std::string request;
    unsigned status;
    std::string body;
    std::string allow;
  };
  // Among the refusals, 405 lists in Allow the methods of every route that fits the path: for
  // /v1/contracts/trust/accept that is POST from the literal route and PUT from the parameter one.
  // A trailing slash is not folded away (/v1/nodes/ is a 404), and "%zz", which is no valid
  // escape, is a 400 and not a literal parameter value.
  const Case cases[] = {
      {Get("/v1/nodes?id=a&realm=b"), 200, "get GET ?id=a&realm=b", ""},
      {"PUT /v1/nodes HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}", 200,
       "update PUT body={}", ""},
      {"DELETE /v1/node HTTP/1.1\r\nHost: t\r\n\r\n", 200, "remove DELETE", ""},
      {Get("/v1/contracts/c%201"), 200, "contract GET contract_id=c 1", ""},
      {"PUT /v1/contracts/c1/accept HTTP/1.1\r\nHost: t\r\n\r\n", 200, "accept PUT contract_id=c1",
       ""},
      // A literal segment wins, but a parameter still matches where it does not.
      {Post("/v1/contracts/trust/accept", ""), 200, "trust-accept POST", ""},
      {"PUT /v1/contracts/trust/accept HTTP/1.1\r\nHost: t\r\n\r\n", 200,
       "accept PUT contract_id=trust", ""},
      {Get("/v1/contracts/trust"), 200, "contract GET contract_id=trust", ""},
      {Post("/v1/invokes/n1", "x"), 200, "proxy POST node_id=n1 body=x", ""},
      {Get("/v1/node"), 405, "405 method not allowed\n", "DELETE"},
      {"DELETE /v1/nodes HTTP/1.1\r\nHost: t\r\n\r\n", 405, "405 method not allowed\n", "GET, PUT"},
      {"DELETE /v1/contracts/trust/accept HTTP/1.1\r\nHost: t\r\n\r\n", 405,
       "405 method not allowed\n", "POST, PUT"},
      {Get("/v3/anything"), 404, "404 page not found\n", ""},
      {Get("/v1/nodes/"), 404, "404 page not found\n", ""},
      {Get("/v1/contracts/c1/accept/more"), 404, "404 page not found\n", ""},
      {Get("/v1/contracts/%zz"), 400, "400 Bad Request", ""},
  };
  // One connection carries all the cases, so the test also shows that a 400, 404 or 405 for a
  // well-formed request leaves the connection usable.
  Client client(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto res = client.Ask(c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.body);
    EXPECT_EQ(std::string((*res)[http::field::allow]), c.allow);
    if (c.status == 404) {
      EXPECT_EQ((*res)[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
  // HEAD gets the length of the answer without its body.
  auto head = client.Ask("HEAD /v1/invokes/n2 HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200u);
  // The length of the body a GET-like answer would have: "proxy HEAD node_id=n2" is 5 + 1 + 4 + 1
  // + 10 = 21 characters.
  EXPECT_EQ((*head)[http::field::content_length], "21");
  // Another request on the same connection proves that no body followed the HEAD answer; stray
  // bytes would be parsed as the start of this one.
  auto after = client.Ask(Get("/v1/nodes"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body(), "get GET");
}

TEST_F(ServerTest, RefusesRoutesThatCannotBeTold) {
  auto made = Server::New(TestConf());
  ASSERT_FALSE(made.error);
  Server& s = *made.value;
  // The one route that is accepted; the calls after it are measured against it. The same method
  // and path again is a duplicate. PUT with :name is refused although the method differs, because
  // the name of a parameter belongs to its position in the path and is shared by all methods
  // there.
  ASSERT_FALSE(s.AddRoutes({{"GET", "/a/:id", Echo("")}}));
  EXPECT_EQ(s.AddRoutes({{"GET", "/a/:id", Echo("")}}).Text(), "duplicated route GET /a/:id");
  EXPECT_EQ(s.AddRoutes({{"PUT", "/a/:name", Echo("")}}).Text(),
            "route PUT /a/:name: parameter :name conflicts with :id");
  EXPECT_EQ(s.AddRoutes({{"GET", "/b/:", Echo("")}}).Text(),
            "route GET /b/:: a path parameter needs a name");
  EXPECT_EQ(s.AddRoutes({{"GET", "/c", Echo("")}}, "v1").Text(),
            "route prefix v1 must begin with \"/\"");
}

TEST_F(ServerTest, KeepsConnectionsAliveAsAsked) {
  Start(TestConf(), {{"GET", "/x", Echo("x")}});
  {
    Client client(port());
    for (int i = 0; i < 3; ++i) {
      auto res = client.Ask(Get("/x"));
      ASSERT_TRUE(res);
      EXPECT_TRUE(res->keep_alive());
    }
    // Two requests in one write are answered in order.
    client.Send(Get("/x?1") + Get("/x?2"));
    EXPECT_EQ(client.Read()->body(), "x GET ?1");
    EXPECT_EQ(client.Read()->body(), "x GET ?2");
    // A head that comes in two pieces: the first read takes only its start.
    const std::string split = Get("/x?3");
    // The first 9 characters are "GET /x?3 ", which end inside the request line. The pause after
    // them makes it likely that the server reads this piece alone and has to resume parsing with
    // the rest.
    client.Send(split.substr(0, 9));
    std::this_thread::sleep_for(50ms);
    client.Send(split.substr(9));
    EXPECT_EQ(client.Read()->body(), "x GET ?3");
    auto last = client.Ask(Get("/x", "Connection: close\r\n"));
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->keep_alive());
    EXPECT_TRUE(client.Closed());
  }
  Client old(port());
  // HTTP/1.0 needs no Host header and does not keep a connection open unless asked to, so the
  // server is expected to answer and close.
  auto res = old.Ask("GET /x HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "x GET");
  EXPECT_TRUE(old.Closed());
}

// An answer larger than the socket takes at once goes out whole, in order,
// to a client that reads late, and the connection carries the next request.
TEST_F(ServerTest, WritesAnswersLargerThanTheSocketTakesAtOnce) {
  // 24 MiB, far above what socket buffers usually hold. The filling repeats every 26 bytes, and no
  // power-of-two block is a multiple of 26, so a block of such a size that is lost, doubled or
  // swapped shifts the letters and fails the comparison.
  std::string big(24 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Start(TestConf(), {{"GET", "/big",
                      [&big](RequestContext& rc) -> asio::awaitable<void> {
                        rc.Write(http::status::ok, "text/plain", big);
                        co_return;
                      }},
                     {"GET", "/x", Echo("x")}});
  Client client(port());
  client.Send(Get("/big"));
  // The client does not read during this time, so the server fills the socket and has to wait for
  // room in the middle of the answer.
  std::this_thread::sleep_for(200ms);
  auto res = client.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  EXPECT_EQ(res->body().size(), big.size());
  // Compared as a bool and not with EXPECT_EQ, which would print both 24 MiB strings on a failure.
  EXPECT_TRUE(res->body() == big);
  auto next = client.Ask(Get("/x"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body(), "x GET");
}

TEST_F(ServerTest, RefusesBodiesOverMaxBytesBeforeTheHandler) {
  RestConf conf = TestConf();
  conf.MaxBytes = 64;
  // Counts the runs of the handler on the loop threads, to show that refused bodies are stopped
  // before it and not merely answered differently after it.
  std::atomic<int> calls{0};
  Start(conf, {{"POST", "/up", [&calls](RequestContext& rc) -> asio::awaitable<void> {
                  calls++;
                  rc.Write(http::status::ok, "text/plain", rc.request().body());
                  co_return;
                }}});
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::string body;
  };
  const std::string fits = Gzip(std::string(64, 'x'));
  // 4096 equal letters shrink to fewer than 64 bytes, as the assertion below makes sure. The
  // announced length therefore passes MaxBytes, and only the size after decoding can cause the
  // 413.
  const std::string bomb = Gzip(std::string(4096, 'a'));
  ASSERT_LT(bomb.size(), 64u);
  // The limit itself is allowed: 64 bytes pass and 65 do not. Chunk sizes are hexadecimal, so the
  // chunked case sends two chunks of 0x28 = 40 bytes; either alone would fit, their sum of 80 does
  // not, and no Content-Length gives it away beforehand.
  const Case cases[] = {
      {"at the limit", Post("/up", std::string(64, 'b')), 200, std::string(64, 'b')},
      {"declared too long", Post("/up", std::string(65, 'b')), 413,
       "413 request entity too large\n"},
      {"chunked too long",
       "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "28\r\n" +
           std::string(40, 'c') + "\r\n28\r\n" + std::string(40, 'c') + "\r\n0\r\n\r\n",
       413, "413 request entity too large\n"},
      {"gzip within the limit", Post("/up", fits, "Content-Encoding: gzip\r\n"), 200,
       std::string(64, 'x')},
      {"gzip expanding past the limit", Post("/up", bomb, "Content-Encoding: gzip\r\n"), 413,
       "413 request entity too large\n"},
      {"not gzip", Post("/up", "plain", "Content-Encoding: gzip\r\n"), 400,
       "400 bad request: invalid gzip body\n"},
  };
  int want_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since a refusal may close the one it came on with part of
    // the body unread.
    Client client(port());
    auto res = client.Ask(c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.body);
    if (c.status == 200) want_calls++;
  }
  // Only the two cases answered with 200 may have reached the handler, so the count has to be 2
  // after six requests.
  EXPECT_EQ(calls.load(), want_calls);
}

// With MaxBytes switched off a plain body may be as large as the client
// sends, but a small gzip body must not decode to an unbounded one.
TEST_F(ServerTest, BoundsDecodedBodiesWithMaxBytesOff) {
  RestConf conf = TestConf();
  conf.Middlewares.MaxBytes = false;
  ServerOptions options;
  // 65536 bytes, the bound on what a gzip body may decode to when MaxBytes does not apply.
  options.max_decoded_body_bytes = 64 * 1024;
  Start(conf,
        {{"POST", "/up",
          [](RequestContext& rc) -> asio::awaitable<void> {
            rc.Write(http::status::ok, "text/plain", std::to_string(rc.request().body().size()));
            co_return;
          }}},
        options);
  // Four times the decode bound, yet accepted: the bound is about decoded output and must not
  // touch bodies sent as they are.
  const std::string plain(256 * 1024, 'p');
  // Decodes to exactly 65536 bytes, so the bound itself has to be accepted; an off-by-one would
  // turn this case into a 413.
  const std::string fits = Gzip(std::string(64 * 1024, 'x'));
  // 8 MiB of one letter, 128 times the bound, in under 16 KiB on the wire. Its answer shows that
  // decoding stops at the bound, whatever the compressed size.
  const std::string bomb = Gzip(std::string(8 << 20, 'a'));
  ASSERT_LT(bomb.size(), 16u * 1024);
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::string body;
  } cases[] = {
      {"plain past the decode bound", Post("/up", plain), 200, std::to_string(plain.size())},
      {"gzip at the bound", Post("/up", fits, "Content-Encoding: gzip\r\n"), 200, "65536"},
      {"gzip bomb", Post("/up", bomb, "Content-Encoding: gzip\r\n"), 413,
       "413 request entity too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    auto res = client.Ask(c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.body);
  }
}

TEST_F(ServerTest, AnswersMalformedRequestsAndStaysUp) {
  ServerOptions options;
  options.max_header_bytes = 1024;
  // Three limits of the same short length, so that whichever of them applies to a slow client
  // below, it fires within the time the test allows.
  options.idle_timeout = 300ms;
  options.header_timeout = 300ms;
  options.read_timeout = 300ms;
  Start(TestConf(), {{"GET", "/x", Echo("x")}, {"POST", "/x", Echo("x")}}, options);
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    bool closes;
  };
  // `closes` marks requests after which the server can no longer tell where the next one would
  // begin, so it has to drop the connection. The last case is parsed without trouble and merely
  // not served, which is why its connection stays.
  const Case cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", 400, true},
      {"bad version", "GET /x HTTP/9\r\n\r\n", 400, true},
      {"bad header", "GET /x HTTP/1.1\r\nNo colon here\r\n\r\n", 400, true},
      {"oversized headers", Get("/x", "X-Big: " + std::string(2000, 'a') + "\r\n"), 431, true},
      {"bad chunk", "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       true},
      // A well-formed message with a target we do not serve keeps the connection.
      {"absolute target", "GET http://t/x HTTP/1.1\r\nHost: t\r\n\r\n", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    auto res = client.Ask(c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->keep_alive(), !c.closes);
    if (c.closes) {
      EXPECT_TRUE(client.Closed());
    }
  }
  // Slow clients are cut off, without harming the others.
  auto begin = std::chrono::steady_clock::now();
  // Three ways to be slow: nothing sent at all, a header line left open, and 3 of 10 announced
  // body bytes. The quick client must be answered while all three are pending.
  Client idle(port());
  Client half_header(port());
  half_header.Send("GET /x HTTP/1.1\r\nHost:");
  Client half_body(port());
  half_body.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  Client quick(port());
  EXPECT_EQ(quick.Ask(Get("/x"))->body(), "x GET");
  // Closed wants the end without a byte before it, so these clients are cut off silently, with no
  // error answer written first.
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(half_header.Closed());
  EXPECT_TRUE(half_body.Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_EQ(Client(port()).Ask(Get("/x"))->body(), "x GET");
}

TEST_F(ServerTest, TimeoutIsTheRequestsDeadline) {
  RestConf conf = TestConf();
  // In milliseconds, well below the 1000 ms the /slow handler sleeps; the answer has to come from
  // the deadline and not from the handler.
  conf.Timeout = 200;
  std::atomic<bool> saw_done{false};
  std::atomic<int64_t> deadline_ms{0};
  Start(conf, {{"GET", "/slow",
                [&](RequestContext& rc) -> asio::awaitable<void> {
                  // The handler is not broken off at the deadline: it wakes after a second, finds
                  // its context done, and still calls Write. That late text must not show up on
                  // the connection, where another request has been answered in between.
                  co_await Sleep(1000ms);
                  saw_done = rc.ctx().Done();
                  rc.Write(http::status::ok, "text/plain", "late");
                }},
               {"GET", "/deadline", [&](RequestContext& rc) -> asio::awaitable<void> {
                  // Time left as the handler sees it. It cannot exceed the 200 ms setting, and a
                  // fresh request must have more than 100 ms of it, so the deadline is counted per
                  // request and not from the start of the connection.
                  deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    *rc.ctx().deadline() - std::chrono::steady_clock::now())
                                    .count();
                  co_return;
                }}});
  Client client(port());
  auto begin = std::chrono::steady_clock::now();
  auto res = client.Ask(Get("/slow"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 503u);
  EXPECT_EQ(res->body(), "503 request timeout\n");
  // Below the handler's 1000 ms sleep, so an answer that waited for the handler would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 900ms);
  // The connection stays usable; the late answer never reaches it.
  ASSERT_TRUE(client.Ask(Get("/deadline")));
  EXPECT_GT(deadline_ms.load(), 100);
  EXPECT_LE(deadline_ms.load(), 200);
  // With the time /slow has already run, this takes the test past the handler's one-second sleep,
  // so saw_done is set by the time it is read.
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(saw_done.load());
}

TEST_F(ServerTest, RefusesRequestsOverMaxConns) {
  RestConf conf = TestConf();
  // Bounds requests being handled, not open connections: the second client connects freely, is
  // refused with a 503, and gets a 200 on the same connection later.
  conf.MaxConns = 1;
  Signal entered;
  Start(conf, {{"GET", "/hold", [&](RequestContext&) -> asio::awaitable<void> {
                  entered.Raise();
                  co_await Sleep(500ms);
                }}});
  Client first(port());
  first.Send(Get("/hold"));
  // Without this wait the second request could arrive first and take the only slot.
  ASSERT_TRUE(entered.WaitFor());
  Client second(port());
  auto refused = second.Ask(Get("/hold"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 503u);
  // The /hold handler writes nothing, which comes out as a 200. Once its answer has been read, the
  // slot must be free again for the request below.
  EXPECT_EQ(first.Read()->result_int(), 200u);
  EXPECT_EQ(second.Ask(Get("/hold"))->result_int(), 200u);
}

TEST_F(ServerTest, HalfSentRequestsDoNotStopOthersAndTimersCloseThem) {
  ServerOptions options;
  options.idle_timeout = 300ms;
  options.header_timeout = 300ms;
  Start(TestConf(), {{"GET", "/x", Echo("x")}}, options);
  std::vector<std::unique_ptr<Client>> slow;
  // Each of the 300 connections stops inside a header, so none reaches a handler. If such a
  // connection occupied its loop, the complete request of `other` would not be answered.
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<Client>(port()));
    slow.back()->Send("GET /x HTTP/1.1\r\nHost: t\r\nX-Slow: ");
  }
  Client idle(port());
  Client other(port());
  auto res = other.Ask(Get("/x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "x GET");
  // Each closes on its own timer, well inside the client's 5 s read limit.
  auto begin = std::chrono::steady_clock::now();
  for (auto& c : slow) EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(idle.Closed());
  // Idle after an answer, too.
  EXPECT_TRUE(other.Closed());
  // The timers have to run side by side: one after another, 300 connections at 300 ms each would
  // take 90 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST_F(ServerTest, RefusesConnectionsOverTheBound) {
  ServerOptions options;
  options.max_connections = 3;
  Start(TestConf(), {{"GET", "/x", Echo("x")}}, options);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(held.back()->Ask(Get("/x")));  // accepted and kept alive
  }
  Client over(port());
  // Nothing was sent on this connection. The 503 comes on the server's own account when it accepts
  // a connection over the bound, without waiting for a request.
  auto refused = over.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 503u);
  EXPECT_EQ(refused->body(), "503 service unavailable\n");
  EXPECT_TRUE(over.Closed());
  held.pop_back();
  std::optional<Response> answered;
  // The server learns of the closed client only when its loop gets to it, so the place comes free
  // a little later. Up to 100 tries, 10 ms apart; a try that is still refused gives a 503 or no
  // answer at all, and both lead to another round.
  for (int i = 0; i < 100 && !(answered && answered->result_int() == 200); ++i) {
    std::this_thread::sleep_for(10ms);
    Client again(port());
    answered = again.Ask(Get("/x"));
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->result_int(), 200u);
}

TEST(ServerLimitsTest, OpenFilesLimitIsRaisedToItsHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Lowering the soft limit makes the raise visible even where the two were equal from the start.
  // It is skipped when the hard limit is unlimited or not above 1024, as there would be no lower
  // value to set. The limit belongs to the whole process, so the tests that follow run with the
  // raised one.
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max > 1024) {
    rlimit low = before;
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  auto made = Server::New(TestConf(), ServerOptions{.threads = 1});
  ASSERT_FALSE(made.error);
  ASSERT_FALSE(made.value->Start());
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, after.rlim_max);
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheContext) {
  std::atomic<bool> cancelled{false};
  Signal entered;
  Start(TestConf(), {{"GET", "/wait", [&](RequestContext& rc) -> asio::awaitable<void> {
                        entered.Raise();
                        // Leaves the loop after 200 rounds of 10 ms, about 2 s, if the
                        // cancellation never comes, so a failure shows in the flag and not as a
                        // handler that runs for ever.
                        for (int i = 0; i < 200 && !rc.ctx().Cancelled(); ++i) co_await Sleep(10ms);
                        cancelled = rc.ctx().Cancelled();
                      }}});
  {
    // The inner block matters: its end destroys the client and closes the socket while the handler
    // is still waiting.
    Client client(port());
    client.Send(Get("/wait"));
    ASSERT_TRUE(entered.WaitFor());
  }
  for (int i = 0; i < 200 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled.load());

  // A client that closes only its sending side is gone as well, and its
  // connection closes once the request is over, not at the idle timer.
  cancelled = false;
  entered.Reset();
  Client half(port());
  half.Send(Get("/wait"));
  half.CloseSending();
  // The handler's own 2 s bound would also end the request within 5 s, so the closing alone does
  // not prove a cancellation. The flag checked next does, and it is settled by then because the
  // handler sets it before its request is over.
  EXPECT_TRUE(half.EndsWithin(5s));  // the idle timer is 60 s
  EXPECT_TRUE(cancelled.load());
}

// Reads its body through the reader in small pieces and answers with the
// number of pieces and the bytes, or with the read error.
asio::awaitable<void> CountPieces(RequestContext& rc) {
  std::string body;
  int pieces = 0;
  // Without a reader there is nothing to read and the answer is "0 ", the same as for a reader
  // that ends at once.
  if (rc.body_reader() != nullptr) {
    // Small and odd on purpose of the counts: the 20-byte body comes as 7 + 7 + 6, three pieces.
    // The chunks "hello" and " world" fit whole, 5 and 6 bytes, and count as two, so a read does
    // not join bytes of two chunks.
    char buf[7];
    for (;;) {
      errors::Result<size_t> got = co_await rc.body_reader()->Read(std::span<char>(buf));
      if (got.error) {
        // A read error is put into a 200 answer, so a test that sees another status knows that the
        // server answered on its own and not this handler.
        rc.Write(http::status::ok, "text/plain", "error " + got.error.Text());
        co_return;
      }
      // Zero bytes without an error mean the end of the body.
      if (got.value == 0) break;
      ++pieces;
      body.append(buf, got.value);
    }
  }
  // On a streaming route the body goes through the reader only; a filled body string would mean
  // that it had been gathered in memory as well.
  EXPECT_TRUE(rc.request().body().empty());
  rc.Write(http::status::ok, "text/plain", std::to_string(pieces) + " " + body);
}

TEST_F(ServerTest, StreamingRoutesReadTheBodyAsItArrives) {
  RestConf conf = TestConf();
  conf.MaxBytes = 40;
  conf.Timeout = 500;
  Start(conf, {{"POST", "/up", CountPieces, RouteOptions{.stream_body = true}},
               {"GET", "/up", CountPieces, RouteOptions{.stream_body = true}},
               {"POST", "/whole", Echo("whole")}});
  const std::string body = "0123456789abcdefghij";
  struct Case {
    std::string request;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {Post("/up", body), 200, "3 " + body},
      {"POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       200, "2 hello world"},
      {Get("/up"), 200, "0 "},
      // Other routes still get the whole body in memory.
      {Post("/whole", body), 200, "whole POST body=" + body},
  };
  // All cases share a connection, so each body has to be consumed to its last byte, the closing
  // zero chunk included, before the next request can be parsed.
  Client client(port());
  for (const Case& c : cases) {
    std::optional<Response> r = client.Ask(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->result_int(), c.status) << c.request;
    EXPECT_EQ(r->body(), c.body) << c.request;
  }

  // A chunked body past MaxBytes is refused once the limit is reached, and
  // the connection closes since the rest of the body is unread.
  Client over(port());
  // Two chunks of 0x20 = 32 bytes against a limit of 40: the first passes, the second takes the
  // sum to 64. The closing zero chunk is never sent, so the 413 must come from the count alone and
  // cannot wait for the end of the body.
  std::optional<Response> r = over.Ask(
      "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "20\r\n" +
      std::string(32, 'x') + "\r\n20\r\n" + std::string(32, 'y') + "\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 413u);
  EXPECT_TRUE(over.Closed());

  // A body that stops coming: the deadline answers and the reading handler
  // is let go before the connection closes.
  Client slow(port());
  // The head takes 50 characters and the body 20; cutting at 60 leaves 10 of the 20 announced body
  // bytes. The reader waits for the rest until the 500 ms deadline answers with 503, and the
  // unread remainder then costs the connection.
  r = slow.Ask(Post("/up", std::string(20, 'z')).substr(0, 60));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 503u);
  EXPECT_TRUE(slow.Closed());
}

TEST_F(ServerTest, HandlerFailuresBecome500) {
  Start(TestConf(),
        {{"GET", "/throw",
          [](RequestContext&) -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            // Never reached, but the keyword makes the lambda a coroutine: the exception then
            // comes out of awaiting the handler. Without it the lambda would be a plain function
            // that throws while being called.
            co_return;
          }},
         {"GET", "/json", [](RequestContext& rc) -> asio::awaitable<void> {
            if (rc.RawQuery() == "fail") {
              // An error in the result wins over the status passed in: the answer becomes a 500 in
              // plain text with the error's message, not a 200 with an empty body.
              WriteJson(rc, http::status::ok, {"", errors::Error::New("cannot encode")});
            } else {
              WriteJson(rc, http::status::ok, {R"({"code":0})", errors::Error()});
            }
            co_return;
          }}});
  Client client(port());
  auto thrown = client.Ask(Get("/throw"));
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->result_int(), 500u);
  auto json = client.Ask(Get("/json"));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->result_int(), 200u);
  EXPECT_EQ((*json)[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(json->body(), R"({"code":0})");
  auto failed = client.Ask(Get("/json?fail"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result_int(), 500u);
  EXPECT_EQ((*failed)[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(failed->body(), "cannot encode");
}

TEST_F(ServerTest, StopsGracefully) {
  Signal entered;
  std::atomic<bool> hook_ran{false};
  ServerOptions options;
  // Ten times the 300 ms the slow request takes, so the stop should end because its work is done
  // and not because this bound ran out.
  options.shutdown_timeout = 3000ms;
  Start(TestConf(),
        {{"GET", "/slow",
          [&](RequestContext& rc) -> asio::awaitable<void> {
            entered.Raise();
            co_await Sleep(300ms);
            rc.Write(http::status::ok, "text/plain", "finished");
          }},
         {"GET", "/x", Echo("x")}},
        options, [&]() -> asio::awaitable<void> {
          // Awaited on the still running loop.
          co_await Sleep(50ms);
          hook_ran = true;
        });
  // Answered once and then left open. Such a connection has no request running and has to be
  // closed by the stop.
  Client idle(port());
  ASSERT_TRUE(idle.Ask(Get("/x")));
  Client busy(port());
  busy.Send(Get("/slow"));
  ASSERT_TRUE(entered.WaitFor());
  // Connected before the stop, their requests not yet sent: one sends it
  // soon after and is answered, the other never does and is closed.
  Client fresh(port());
  Client silent(port());
  auto begin = std::chrono::steady_clock::now();
  // Wait blocks until the server has ended, so it runs on a thread of its own while the test goes
  // on talking to the open connections.
  std::thread stopper([&] {
    server_->Stop();
    server_->Wait();
  });
  // Puts the next request well after the stop began, yet before the slow handler's 300 ms are
  // over.
  std::this_thread::sleep_for(100ms);
  // This connection was made before the stop but had sent nothing. Its first request is still
  // served, and the answer tells the client not to come back on it.
  auto late = fresh.Ask(Get("/x"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body(), "x GET");
  EXPECT_FALSE(late->keep_alive());
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "finished");
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(silent.Closed());
  stopper.join();
  EXPECT_TRUE(hook_ran.load());
  // Well before the 3 s bound: nothing held the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
  boost::system::error_code ec;
  asio::io_context ioc;
  tcp::socket s(ioc);
  // Port still gives the number that was bound, so this tries the very address the server had; the
  // connection must fail once the listener is gone.
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
  EXPECT_TRUE(ec);
}

TEST(ServerSettingsTest, RefusesSettingsThatAreNotAvailable) {
  struct Case {
    std::string name;
    std::function<void(RestConf&)> edit;
    std::string error;
  };
  // An empty error text stands for settings that are accepted, which lets one comparison cover
  // both outcomes. The second case changes many settings at once to show that each is taken, a
  // DevServer port included while the endpoint is off.
  const Case cases[] = {
      {"defaults", [](RestConf&) {}, ""},
      {"switches off",
       [](RestConf& c) {
         c.Telemetry.Name = "x";
         c.Telemetry.Disabled = true;
         c.DevServer.Enabled = false;
         c.DevServer.Port = 1;
         c.Middlewares.Shedding = false;
         c.CpuThreshold = 500;
         c.Mode = "dev";
         c.Log.Encoding = "plain";
         c.Log.Level = "debug";
         c.Log.Path = "elsewhere";
         c.Signature.Expiry = std::chrono::minutes(5);
       },
       ""},
      {"tls", [](RestConf& c) { c.CertFile = "c.pem"; },
       "HTTPS not started: CertFile and KeyFile go together; set both or neither"},
      {"strict signatures without keys", [](RestConf& c) { c.Signature.Strict = true; },
       "Signature: Strict needs at least one of PrivateKeys to sign for"},
      {"signature expiry", [](RestConf& c) { c.Signature.Expiry = {}; },
       "Signature: Expiry must be above zero"},
      {"telemetry", [](RestConf& c) { c.Telemetry.Endpoint = "https://j"; },
       "setting Telemetry: Endpoint \"https://j\": only http:// collectors are supported (run a "
       "local collector to reach an https one)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestConf conf = TestConf();
    c.edit(conf);
    EXPECT_EQ(Server::New(conf).error.Text(), c.error);
  }
}

TEST(ServerLogTest, LogBlockChoosesEncodingAndLevel) {
  struct Case {
    std::string encoding;
    std::string level;
    std::string want;  // empty: the access line is filtered out
  };
  const Case cases[] = {
      {"json", "info", "\"level\":\"info\",\"content\":\"[HTTP] 200 - GET /x?q - 127.0.0.1:"},
      {"plain", "debug", "\t  info\t[HTTP] 200 - GET /x?q - 127.0.0.1:"},
      {"json", "error", ""},
      {"plain", "severe", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding + "/" + c.level);
    std::mutex mu;
    std::string lines;
    // The sink is called from the server's threads as well as this one, hence the mutex. It refers
    // to locals of the loop body, so it has to be taken away before they go.
    logx::SetSink([&](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines += line;
    });
    RestConf conf = TestConf();
    conf.Log.Encoding = c.encoding;
    conf.Log.Level = c.level;
    conf.Log.ServiceName = "svc";
    {
      // The enclosing block destroys the server before the sink is removed and `lines` is read
      // without the lock.
      auto made = Server::New(conf, ServerOptions{.threads = 1});
      ASSERT_FALSE(made.error);
      ASSERT_FALSE(made.value->AddRoutes({{"GET", "/x", Echo("x")}}));
      ASSERT_FALSE(made.value->Start());
      Client client(made.value->Port());
      ASSERT_TRUE(client.Ask(Get("/x?q", "User-Agent: tester\r\n")));
    }
    logx::SetSink(nullptr);
    if (c.want.empty()) {
      EXPECT_EQ(lines.find("[HTTP]"), std::string::npos) << lines;
    } else {
      EXPECT_NE(lines.find(c.want), std::string::npos) << lines;
      EXPECT_NE(lines.find("tester"), std::string::npos) << lines;
    }
  }
  // The log set-up is shared by the process and was changed by the `Log` blocks above; the
  // defaults go back so that later tests do not inherit the last level and encoding.
  logx::Setup(logx::Options{});
}

// Reads a whole file ("" when missing).
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  // For a file that could not be opened the insertion only sets the stream's fail bit, and the
  // result stays "".
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServerLogTest, FileAndVolumeModesWriteUnderPathWithTheirTimeAndLength) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time apart. The removal below clears what
  // an earlier run with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("qel-server-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Zero-filled, and gethostname is given one byte less than the size, so the name ends in a NUL
  // even when it had to be cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  for (const std::string mode : {"file", "volume"}) {
    SCOPED_TRACE(mode);
    RestConf conf = TestConf();
    conf.Log.Level = "info";
    conf.Log.Mode = mode;
    conf.Log.Path = (dir / mode).string();
    conf.Log.Encoding = "plain";
    conf.Log.TimeFormat = "2006-01-02 15:04:05";
    // The limit counts the message only, not the time and level before it: "[HTTP] 200 - GET /x?"
    // is exactly 20 characters, after which "...(truncated)" follows and the rest of the path is
    // lost.
    conf.Log.MaxContentLength = 20;
    {
      auto made = Server::New(conf, ServerOptions{.threads = 1});
      ASSERT_FALSE(made.error) << made.error.Text();
      ASSERT_FALSE(made.value->AddRoutes({{"GET", "/x", Echo("x")}}));
      ASSERT_FALSE(made.value->Start());
      Client client(made.value->Port());
      ASSERT_TRUE(client.Ask(Get("/x?q")));
    }
    ASSERT_EQ(log::Configure(log::CoreOptions{}), "");  // flushes and closes the files
    // In volume mode the files lie one level deeper, in a directory named after the host.
    const fs::path where = mode == "volume" ? dir / mode / host : dir / mode;
    const std::string access = ReadFile(where / "access.log");
    // "2026-12-16 19:40:01\t  info\t[HTTP] 200 - GET /x...(truncated)"
    EXPECT_NE(access.find("\t  info\t[HTTP] 200 - GET /x?...(truncated)\t"), std::string::npos)
        << access;
    ASSERT_GT(access.size(), 20u);
    // These positions fit a time written like "2006-01-02 15:04:05": a dash at 4, the space
    // between date and time at 10, and 19 characters in all, so the tab that ends the field is at
    // 19.
    EXPECT_EQ(access[4], '-');
    EXPECT_EQ(access[10], ' ');
    EXPECT_EQ(access[19], '\t');
    // The files of the other levels must exist too, whether or not this run wrote a line to them.
    for (const char* other : {"error.log", "severe.log", "stat.log"}) {
      EXPECT_TRUE(fs::exists(where / other)) << other;
    }
  }
  logx::Setup(logx::Options{});
  fs::remove_all(dir);
}

TEST(OperationsTest, HealthTurns503DuringAGracefulStopAndMetricsCountByRoute) {
  RestConf conf = TestConf();
  conf.DevServer.Enabled = true;
  conf.DevServer.Host = "127.0.0.1";
  conf.DevServer.Port = 0;
  conf.DevServer.HealthPath = "/health";
  conf.Prometheus.Host = "127.0.0.1";
  conf.Prometheus.Port = 0;
  conf.Prometheus.Path = "/m";
  auto made = Server::New(conf, ServerOptions{.threads = 1});
  ASSERT_FALSE(made.error) << made.error.Text();
  Server& server = *made.value;
  // The stop waits here a while, the way a request still running would.
  server.OnStop([]() -> asio::awaitable<void> { co_await Sleep(600ms); });
  ASSERT_FALSE(server.AddRoutes({{"GET", "/x/:id", Echo("x")}}));
  ASSERT_FALSE(server.Start());
  ASSERT_NE(server.DiagnosticsPort(), 0);
  ASSERT_NE(server.PrometheusPort(), 0);
  {
    Client client(server.Port());
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(client.Ask(Get("/x/" + std::to_string(i)))->result_int(), 200u);
    ASSERT_EQ(client.Ask(Get("/nope"))->result_int(), 404u);
  }
  // Opens a new connection for each probe, so the endpoint has to go on accepting while the main
  // server stops.
  auto health = [&] { return Client(server.DiagnosticsPort()).Ask(Get("/health")); };
  auto res = health();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  EXPECT_EQ(res->body(), "OK\n");

  for (uint16_t port : {server.PrometheusPort(), server.DiagnosticsPort()}) {
    // The last request is counted once its answer is written: a moment after
    // the client has it.
    std::optional<Response> m;
    for (int i = 0; i < 50; ++i) {
      // The two endpoints serve the same figures under different paths: the one set in
      // Prometheus.Path, and /metrics on the diagnostics side.
      m = Client(port).Ask(Get(port == server.PrometheusPort() ? "/m" : "/metrics"));
      if (m && m->body().find("code=\"404\"} 1") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->result_int(), 200u);
    EXPECT_EQ(m->at(http::field::content_type), "text/plain; version=0.0.4; charset=utf-8");
    const std::string& text = m->body();
    // The label is the route's pattern and not the path asked for, so /x/0, /x/1 and /x/2 add up
    // to 3 in a single series.
    EXPECT_NE(
        text.find("qel_http_requests_total{method=\"GET\",route=\"/x/:id\",code=\"200\"} 3\n"),
        std::string::npos)
        << text;
    // Requests no route took share one series, with fixed values for method and route. Otherwise
    // each made-up path or method would add a series of its own.
    EXPECT_NE(
        text.find("qel_http_requests_total{method=\"ANY\",route=\"unmatched\",code=\"404\"} 1\n"),
        std::string::npos);
    EXPECT_NE(
        text.find("qel_http_request_duration_seconds_count{method=\"GET\",route=\"/x/:id\"} 3\n"),
        std::string::npos);
    EXPECT_NE(text.find("qel_http_requests_in_flight 0\n"), std::string::npos);
    const std::string file = ::testing::TempDir() + "/server-metrics.txt";
    std::ofstream(file) << text;
    // Has promtool parse the output as a real scraper would; the command fails as well when
    // promtool is not on the PATH, so the test needs it installed.
    EXPECT_EQ(std::system(("promtool check metrics < " + file).c_str()), 0) << text;
  }
  EXPECT_EQ(Client(server.DiagnosticsPort()).Ask(Get("/debug/pprof/heap"))->result_int(), 501u);

  std::thread stopper([&] { server.Stop(); });
  std::optional<Response> during;
  // At most 50 rounds with 10 ms of sleep, about half a second, which fits into the 600 ms the
  // stop hook holds the server. Without the hook the stop could be over before a probe sees the
  // 503.
  for (int i = 0; i < 50; ++i) {
    during = health();
    if (during && during->result_int() == 503) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(during);
  EXPECT_EQ(during->result_int(), 503u);
  stopper.join();
  server.Wait();
}

TEST(OperationsTest, DrainDelayKeepsServingWhileHealthAnswers503) {
  RestConf conf = TestConf();
  conf.DevServer.Enabled = true;
  conf.DevServer.Host = "127.0.0.1";
  conf.DevServer.Port = 0;
  conf.DevServer.DrainDelay = 800ms;
  auto made = Server::New(conf, ServerOptions{.threads = 1});
  ASSERT_FALSE(made.error) << made.error.Text();
  Server& server = *made.value;
  ASSERT_FALSE(server.AddRoutes({{"GET", "/x", Echo("x")}}));
  ASSERT_FALSE(server.Start());
  const uint16_t port = server.Port();
  const uint16_t diagnostics = server.DiagnosticsPort();
  // A keep-alive connection the client holds across the stop.
  Client pooled(port);
  ASSERT_EQ(pooled.Ask(Get("/x"))->result_int(), 200u);

  // Nothing is running: without the delay the stop would end at once.
  const auto stopped_at = std::chrono::steady_clock::now();
  // Called on the test's own thread: Stop has to return while the delay still runs, or the
  // requests below would find the server closed.
  server.Stop();
  auto health = Client(diagnostics).Ask(Get("/healthz"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result_int(), 503u);
  // New connections and held ones are still served, and told to close.
  auto fresh = Client(port).Ask(Get("/x"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->result_int(), 200u);
  // Answers during the delay are complete but carry "close", which moves clients off the server
  // before the listener goes away.
  EXPECT_FALSE(fresh->keep_alive());
  auto held = pooled.Ask(Get("/x"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->result_int(), 200u);
  EXPECT_FALSE(held->keep_alive());

  server.Wait();
  // Measured from before Stop, so the whole delay has to have passed although no request was left
  // to wait for.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 800ms);
  EXPECT_THROW(Client{port}, boost::system::system_error);
}

// A load balancer polls the health check many times during a stop: every
// probe gets the health route's own "stopping" answer, never one of the
// units that guard the API (breaker, MaxConns, timeout), and no unit logs.
TEST(OperationsTest, HealthProbesDuringAStopAllSeeStopping) {
  std::mutex mu;
  std::string lines;
  logx::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines += line;
  });
  RestConf conf = TestConf();
  conf.DevServer.Enabled = true;
  conf.DevServer.Host = "127.0.0.1";
  conf.DevServer.Port = 0;
  // All 120 probes have to finish within this delay, as the endpoint goes away with the server.
  conf.DevServer.DrainDelay = 1500ms;
  auto made = Server::New(conf, ServerOptions{.threads = 1});
  ASSERT_FALSE(made.error) << made.error.Text();
  Server& server = *made.value;
  ASSERT_FALSE(server.AddRoutes({{"GET", "/x", Echo("x")}}));
  ASSERT_FALSE(server.Start());
  const uint16_t diagnostics = server.DiagnosticsPort();

  server.Stop();
  constexpr int kProbes = 120;
  int stopping = 0;
  std::string other;
  // Half on fresh connections, half on one kept open, as balancers do both.
  Client kept(diagnostics);
  for (int i = 0; i < kProbes; ++i) {
    // Odd rounds use the kept connection, 60 probes in a row, so the endpoint must leave it open
    // after each 503; a closed one would count as "no answer".
    std::optional<Response> res =
        i % 2 == 0 ? Client(diagnostics).Ask(Get("/healthz")) : kept.Ask(Get("/healthz"));
    if (res && res->result_int() == 503 && res->body() == "stopping\n") {
      ++stopping;
    } else if (other.empty()) {
      // Keeps only the first answer that differs, for the failure message; later ones are often
      // just its consequences.
      other = res ? std::to_string(res->result_int()) + " " + res->body() : "no answer";
    }
  }
  EXPECT_EQ(stopping, kProbes) << "first other answer: " << other;
  server.Wait();
  logx::SetSink(nullptr);
  logx::Setup(logx::Options{});
  EXPECT_EQ(lines.find("breaker open"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("/healthz"), std::string::npos) << lines;
}

TEST(OperationsTest, StatLineGoesToTheStatLog) {
  std::mutex mu;
  std::string lines;
  logx::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines += line;
  });
  RestConf conf = TestConf();
  conf.Log.Level = "info";
  {
    auto made = Server::New(conf, ServerOptions{.threads = 1, .stat_interval = 50ms});
    ASSERT_FALSE(made.error);
    ASSERT_FALSE(made.value->AddRoutes({{"GET", "/x", Echo("x")}}));
    ASSERT_FALSE(made.value->Start());
    Client client(made.value->Port());
    ASSERT_TRUE(client.Ask(Get("/x")));
    // Inside the block, so the server lives through several 50 ms intervals and the one that holds
    // the request gets reported.
    std::this_thread::sleep_for(200ms);
  }
  logx::SetSink(nullptr);
  logx::Setup(logx::Options{});
  EXPECT_NE(lines.find("(stat) CPU: "), std::string::npos) << lines;
  // Each line covers only the time since the previous one, so a single line says 1 and the others
  // report their own counts. The search goes over all of them.
  EXPECT_NE(lines.find("REQUESTS: 1 ("), std::string::npos) << lines;
}

// Raised by Probe's /slow route once its handler runs.
Signal slow_entered;

// A server with one route of each kind, the log lines it writes, and what
// `act` makes of it.
std::string Probe(RestConf conf, ServerOptions options,
                  const std::function<std::string(Server&)>& act) {
  // The signal is shared by all Probe runs. A raise left from an earlier server would let WaitFor
  // return before this server's /slow handler runs, and the test would no longer have a request in
  // flight.
  slow_entered.Reset();
  std::mutex mu;
  std::string lines;
  logx::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines += line;
  });
  std::string result;
  {
    // The server lives in this block only. Its end comes before the sink is removed, so lines
    // written while it shuts down still reach `lines`.
    options.threads = 2;
    auto made = Server::New(conf, options);
    EXPECT_FALSE(made.error) << made.error.Text();
    if (made.error) return "";
    Server& server = *made.value;
    EXPECT_FALSE(server.AddRoutes({
        {"GET", "/x", Echo("x"), {.conditional = true}},
        {"GET", "/slow",
         [](RequestContext& rc) -> asio::awaitable<void> {
           slow_entered.Raise();
           co_await Sleep(300ms);
           rc.Write(http::status::ok, "text/plain", "late");
         }},
        {"GET", "/throw",
         [](RequestContext&) -> asio::awaitable<void> {
           throw std::runtime_error("boom");
           co_return;
         }},
        {"POST", "/up",
         [](RequestContext& rc) -> asio::awaitable<void> {
           rc.Write(http::status::ok, "text/plain", rc.request().body());
           co_return;
         }},
        {"GET", "/backend-down",
         [](RequestContext& rc) -> asio::awaitable<void> {
           // The answer is a 200, so the status alone looks like success; the mark is what lets
           // the breaker count the request as a failure.
           rc.ctx().MarkBackendFailure();
           rc.Write(http::status::ok, "application/json", "{\"code\":200012}");
           co_return;
         }},
    }));
    EXPECT_FALSE(server.Start());
    result = act(server);
  }
  logx::SetSink(nullptr);
  logx::Setup(logx::Options{});
  std::lock_guard<std::mutex> lock(mu);
  // Callers split at the first "|", so what `act` returns must not contain one, while the log
  // lines may.
  return result + "|" + lines;
}

// Uses a connection of its own for each call. "closed" means that the connection ended without a
// complete answer, which the Recover case expects when the unit is off.
std::string StatusOf(uint16_t port, const std::string& request) {
  Client client(port);
  auto res = client.Ask(request);
  return res ? std::to_string(res->result_int()) : "closed";
}

TEST(MiddlewareTest, EachSwitchOnAndOff) {
  struct Case {
    std::string name;
    std::function<void(RestConf&, ServerOptions&, bool on)> set;
    std::function<std::string(Server&)> act;
    std::string on, off;  // what act gives (before "|")
  };
  const Case cases[] = {
      {"Trace", [](RestConf& c, ServerOptions&, bool on) { c.Middlewares.Trace = on; },
       [](Server& s) { return StatusOf(s.Port(), Get("/x")); }, "200", "200"},
      {"Log", [](RestConf& c, ServerOptions&, bool on) { c.Middlewares.Log = on; },
       [](Server& s) { return StatusOf(s.Port(), Get("/x")); }, "200", "200"},
      {"Prometheus", [](RestConf& c, ServerOptions&, bool on) { c.Middlewares.Prometheus = on; },
       [](Server& s) {
         StatusOf(s.Port(), Get("/x"));
         // Counted once the answer is written, which the client may see first.
         for (int i = 0; i < 50; ++i) {
           // Reads the registry the servers of this process share. The run with the unit on comes
           // first and counts the same route, so the run with it off passes only if those figures
           // went away with their server.
           if (metrics::Default().Render().find("route=\"/x\"") != std::string::npos) {
             return std::string("counted");
           }
           std::this_thread::sleep_for(10ms);
         }
         return std::string("uncounted");
       },
       "counted", "uncounted"},
      {"MaxConns",
       [](RestConf& c, ServerOptions&, bool on) {
         // The limit is set in both runs, so the switch alone makes the difference between 503 and
         // 200. The other cases with a limit do the same.
         c.MaxConns = 1;
         c.Middlewares.MaxConns = on;
       },
       [](Server& s) {
         Client first(s.Port());
         first.Send(Get("/slow"));
         if (!slow_entered.WaitFor()) return std::string("slow request never ran");
         std::string second = StatusOf(s.Port(), Get("/x"));
         // Waits for the slow answer before the result is returned, so the server is not taken
         // down with that request still running.
         first.Read();
         return second;
       },
       "503", "200"},
      {"Timeout",
       [](RestConf& c, ServerOptions&, bool on) {
         c.Timeout = 100;
         c.Middlewares.Timeout = on;
       },
       [](Server& s) { return StatusOf(s.Port(), Get("/slow")); }, "503", "200"},
      {"Recover", [](RestConf& c, ServerOptions&, bool on) { c.Middlewares.Recover = on; },
       [](Server& s) { return StatusOf(s.Port(), Get("/throw")); }, "500", "closed"},
      {"MaxBytes",
       [](RestConf& c, ServerOptions&, bool on) {
         c.MaxBytes = 8;
         c.Middlewares.MaxBytes = on;
       },
       [](Server& s) { return StatusOf(s.Port(), Post("/up", std::string(16, 'b'))); }, "413",
       "200"},
      {"Gunzip", [](RestConf& c, ServerOptions&, bool on) { c.Middlewares.Gunzip = on; },
       [](Server& s) {
         Client client(s.Port());
         auto res = client.Ask(Post("/up", Gzip("hello"), "Content-Encoding: gzip\r\n"));
         // /up echoes the body as the handler saw it: with the unit off these are still the
         // compressed bytes.
         return std::string(res && res->body() == "hello" ? "inflated" : "raw");
       },
       "inflated", "raw"},
      {"Metrics",
       [](RestConf& c, ServerOptions& o, bool on) {
         c.Middlewares.Metrics = on;
         o.stat_interval = 50ms;
       },
       [](Server& s) {
         StatusOf(s.Port(), Get("/x"));
         std::this_thread::sleep_for(200ms);
         return std::string("done");
       },
       "done", "done"},
      {"Breaker", [](RestConf& c, ServerOptions&, bool on) { c.Middlewares.Breaker = on; },
       [](Server& s) {
         int refused = 0;
         Client client(s.Port());
         // Each of these requests reports a backend failure. Which of them is refused depends on
         // the breaker's random draws, so the case asks only whether there was a refusal at all.
         for (int i = 0; i < 60; ++i) {
           auto res = client.Ask(Get("/backend-down"));
           if (res && res->result_int() == 503) ++refused;
         }
         return std::string(refused > 0 ? "refused" : "passed");
       },
       "refused", "passed"},
      {"Shedding",
       [](RestConf& c, ServerOptions& o, bool on) {
         c.Middlewares.Shedding = on;
         // Replaces the measured CPU figure, so shedding does not depend on how busy the test
         // machine is.
         o.cpu_usage = [] { return int64_t{950}; };
         o.cpu_sample_interval = 10ms;
       },
       [](Server& s) {
         for (int i = 0; i < 5; ++i) StatusOf(s.Port(), Get("/x"));
         // Gives the sampler about ten turns at its 10 ms interval before the load is judged. The
         // /slow request then keeps one request in flight while the second is decided on.
         std::this_thread::sleep_for(100ms);
         Client first(s.Port());
         first.Send(Get("/slow"));
         if (!slow_entered.WaitFor()) return std::string("slow request never ran");
         std::string second = StatusOf(s.Port(), Get("/x"));
         first.Read();
         return second;
       },
       "503", "200"},
      {"Cors",
       [](RestConf& c, ServerOptions&, bool on) {
         c.Cors.Enabled = on;
         c.Cors.AllowOrigins = {"http://localhost:5173"};
       },
       [](Server& s) {
         // A complete preflight is answered with 204 by the unit itself. With the unit off it is
         // an ordinary OPTIONS request, and /x has only a GET route, hence the 405.
         return StatusOf(s.Port(),
                         "OPTIONS /x HTTP/1.1\r\nHost: t\r\nOrigin: "
                         "http://localhost:5173\r\nAccess-Control-Request-Method: "
                         "GET\r\n\r\n");
       },
       "204", "405"},
      {"ETag", [](RestConf& c, ServerOptions&, bool on) { c.ETag.Enabled = on; },
       [](Server& s) { return StatusOf(s.Port(), Get("/x", "If-None-Match: *\r\n")); }, "304",
       "200"},
      {"Compression", [](RestConf& c, ServerOptions&, bool on) { c.Compression.Enabled = on; },
       [](Server& s) {
         Client client(s.Port());
         auto res = client.Ask(Post("/up", std::string(4096, 'z'), "Accept-Encoding: gzip\r\n"));
         if (!res) return std::string("closed");
         // The client does not decode bodies; the header alone tells which coding was used.
         const std::string_view coding = (*res)[http::field::content_encoding];
         return coding.empty() ? std::string("identity") : std::string(coding);
       },
       "gzip", "identity"},
  };
  for (const Case& c : cases) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(c.name + (on ? " on" : " off"));
      RestConf conf = TestConf();
      conf.Log.Level = "info";
      conf.Log.Encoding = "plain";
      ServerOptions options;
      c.set(conf, options, on);
      const std::string got = Probe(conf, options, c.act);
      const std::string result = got.substr(0, got.find('|'));
      const std::string lines = got.substr(got.find('|') + 1);
      EXPECT_EQ(result, on ? c.on : c.off) << lines;
      if (c.name == "Trace") {
        // Comparing the finding with `on` checks both runs in one line: the text has to be there
        // with the unit on and missing with it off.
        EXPECT_EQ(lines.find("\ttrace=") != std::string::npos, on) << lines;
      } else if (c.name == "Log") {
        EXPECT_EQ(lines.find("[HTTP] 200 - GET /x") != std::string::npos, on) << lines;
      } else if (c.name == "Metrics") {
        EXPECT_EQ(lines.find("REQUESTS: 1 (") != std::string::npos, on) << lines;
      } else if (c.name == "Recover") {
        // Logged either way; the process and the server go on.
        EXPECT_NE(lines.find("handler failed, error: boom"), std::string::npos) << lines;
      } else if (c.name == "Shedding" && on) {
        EXPECT_NE(lines.find("[HTTP] dropped, GET /x - overloaded, cpu 950"), std::string::npos)
            << lines;
      } else if (c.name == "Breaker" && on) {
        EXPECT_NE(lines.find("[HTTP] dropped, GET /backend-down - breaker open"), std::string::npos)
            << lines;
      }
    }
  }
}

TEST_F(ServerTest, CorsAnswersPreflightsBeforeTheRouterAndMarksAllowedOriginsAnswers) {
  RestConf conf = TestConf();
  conf.Cors.Enabled = true;
  conf.Cors.AllowOrigins = {"http://localhost:5173", "https://app.example"};
  conf.Cors.AllowCredentials = true;
  Start(conf, {{"GET", "/nodes", Echo("get")},
               {"PUT", "/nodes", Echo("put")},
               {"OPTIONS", "/invokes/:node_id", Echo("proxy")}});
  const std::string allowed = "Origin: http://localhost:5173\r\n";
  // Builds the three marks of a preflight: the method OPTIONS, an Origin and
  // Access-Control-Request-Method. Leave out one of the two headers and the request goes to the
  // router, as the two OPTIONS cases to the proxy route show.
  auto preflight = [](std::string_view path, std::string_view origin, std::string_view method,
                      std::string_view headers = "") {
    std::string req = "OPTIONS " + std::string(path) +
                      " HTTP/1.1\r\nHost: t\r\nOrigin: " + std::string(origin) +
                      "\r\nAccess-Control-Request-Method: " + std::string(method) + "\r\n";
    if (!headers.empty()) {
      req += "Access-Control-Request-Headers: " + std::string(headers) + "\r\n";
    }
    return req + "\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::string allow_origin;
    std::string body;
  };
  // A refused preflight is a 204 as well and differs only in lacking the allow headers, which is
  // what makes a browser hold the request back. The router is not asked: /invokes/n1 gets a yes
  // for DELETE with only an OPTIONS route, and so does an unknown path. Origins are compared
  // whole, so port 5174 does not pass for 5173.
  const Case cases[] = {
      {"preflight",
       preflight("/nodes", "http://localhost:5173", "PUT", "content-type, if-none-match"), 204,
       "http://localhost:5173", ""},
      {"preflight of a proxy route", preflight("/invokes/n1", "https://app.example", "DELETE"), 204,
       "https://app.example", ""},
      {"preflight of an unknown path", preflight("/nowhere", "https://app.example", "GET"), 204,
       "https://app.example", ""},
      {"refused origin", preflight("/nodes", "http://evil.example", "PUT"), 204, "", ""},
      {"an origin only alike", preflight("/nodes", "http://localhost:5174", "GET"), 204, "", ""},
      {"refused method", preflight("/nodes", "http://localhost:5173", "TRACE"), 204, "", ""},
      {"refused header", preflight("/nodes", "http://localhost:5173", "PUT", "x-secret"), 204, "",
       ""},
      // Not a preflight: the proxy forwards OPTIONS as it always did.
      {"proxied OPTIONS", "OPTIONS /invokes/n1 HTTP/1.1\r\nHost: t\r\n" + allowed + "\r\n", 200,
       "http://localhost:5173", "proxy OPTIONS node_id=n1"},
      {"OPTIONS without an origin",
       "OPTIONS /invokes/n2 HTTP/1.1\r\nHost: t\r\nAccess-Control-Request-Method: GET\r\n\r\n", 200,
       "", "proxy OPTIONS node_id=n2"},
      {"allowed origin", Get("/nodes", allowed), 200, "http://localhost:5173", "get GET"},
      {"refused origin's request is served, its answer unmarked",
       Get("/nodes", "Origin: http://evil.example\r\n"), 200, "", "get GET"},
      {"the router's answers too", Get("/none", allowed), 404, "http://localhost:5173",
       "404 page not found\n"},
  };
  Client client(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Ask(c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.body);
    EXPECT_EQ((*res)[http::field::access_control_allow_origin], c.allow_origin);
    // Expected on every answer here, unmarked ones included, because the answer depends on the
    // Origin sent; without it a cache could hand one origin's answer to another.
    EXPECT_EQ((*res)[http::field::vary], "Origin");
    const bool marked = !c.allow_origin.empty();
    EXPECT_EQ((*res)[http::field::access_control_allow_credentials], marked ? "true" : "");
    // Methods and max-age belong to preflights, the exposed headers to the answers of actual
    // requests; neither kind may carry the other's.
    if (c.status == 204) {
      EXPECT_EQ((*res)[http::field::access_control_allow_methods],
                marked ? "GET, POST, PUT, PATCH, DELETE" : "");
      EXPECT_EQ((*res)[http::field::access_control_max_age], marked ? "600" : "");
      EXPECT_EQ((*res)[http::field::access_control_expose_headers], "");
    } else {
      EXPECT_EQ((*res)[http::field::access_control_expose_headers], marked ? "ETag" : "");
      EXPECT_EQ((*res)[http::field::access_control_allow_methods], "");
    }
  }
}

TEST(ServerSettingsTest, ChecksCorsOriginsAndCodings) {
  struct Case {
    std::string name;
    std::function<void(RestConf&)> edit;
    std::string error;
  };
  // An allowed origin has to be written the way browsers send it, lower case and without a
  // trailing slash, since another spelling would never match. "*" is refused only together with
  // credentials.
  const Case cases[] = {
      {"defaults", [](RestConf&) {}, ""},
      {"origins",
       [](RestConf& c) {
         c.Cors.AllowOrigins = {"http://localhost:5173", "https://a.b"};
       },
       ""},
      {"any origin", [](RestConf& c) { c.Cors.AllowOrigins = {"*"}; }, ""},
      {"any origin with credentials",
       [](RestConf& c) {
         c.Cors.AllowOrigins = {"*"};
         c.Cors.AllowCredentials = true;
       },
       "invalid setting Cors.AllowOrigins: \"*\" cannot go with AllowCredentials; name the "
       "origins"},
      {"a path", [](RestConf& c) { c.Cors.AllowOrigins = {"http://localhost:5173/"}; },
       "invalid setting Cors.AllowOrigins: \"http://localhost:5173/\" is not an origin "
       "(scheme://host[:port] in lower case, no path)"},
      {"upper case", [](RestConf& c) { c.Cors.AllowOrigins = {"http://App.example"}; },
       "invalid setting Cors.AllowOrigins: \"http://App.example\" is not an origin "
       "(scheme://host[:port] in lower case, no path)"},
      {"no scheme", [](RestConf& c) { c.Cors.AllowOrigins = {"localhost:5173"}; },
       "invalid setting Cors.AllowOrigins: \"localhost:5173\" is not an origin "
       "(scheme://host[:port] in lower case, no path)"},
      {"unknown coding",
       [](RestConf& c) {
         c.Compression.Encodings = {"br", "deflate"};
       },
       "invalid setting Compression.Encodings: \"deflate\" is not one of br, zstd, gzip"},
      {"a coding twice",
       [](RestConf& c) {
         c.Compression.Encodings = {"gzip", "br", "gzip"};
       },
       "invalid setting Compression.Encodings: \"gzip\" is named twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestConf conf = TestConf();
    c.edit(conf);
    // Calls the check directly, so no server is built and no log is set up; an empty text again
    // means that the settings are accepted.
    EXPECT_EQ(CheckRestConf(conf).Text(), c.error);
  }
}

TEST(MiddlewareTest, AnswersNoRouteTookCarryTraceIds) {
  RestConf conf = TestConf();
  conf.Log.Level = "info";
  conf.Log.Encoding = "plain";
  const std::string id = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string lines = Probe(conf, {}, [&](Server& s) {
    // The header carries version, trace id, parent span id and flags, joined by dashes. The 404
    // has to be logged under this very trace id although no route took the request.
    StatusOf(s.Port(), "GET /nowhere HTTP/1.1\r\nHost: x\r\ntraceparent: 00-" + id +
                           "-00f067aa0ba902b7-01\r\n\r\n");
    // /x has only a GET route, so this ends as a 405. It brings no traceparent, so the test can
    // only ask for some trace and span, not for known ones.
    StatusOf(s.Port(), Post("/x", "body"));
    return std::string();
  });
  auto line_of = [&](std::string_view what) {
    const size_t at = lines.find(what);
    if (at == std::string::npos) return std::string();
    // When no newline comes before the match, rfind gives npos, and npos + 1 wraps to 0, the start
    // of the text. A missing newline at the end is harmless in the same way, since substr cuts the
    // length to what is there.
    const size_t begin = lines.rfind('\n', at) + 1;
    return lines.substr(begin, lines.find('\n', at) - begin);
  };
  const std::string not_found = line_of("[HTTP] 404 - GET /nowhere");
  EXPECT_NE(not_found.find("\ttrace=" + id), std::string::npos) << lines;
  const std::string not_allowed = line_of("[HTTP] 405 - POST /x");
  EXPECT_NE(not_allowed.find("\ttrace="), std::string::npos) << lines;
  EXPECT_NE(not_allowed.find("\tspan="), std::string::npos) << lines;
}

TEST(MiddlewareTest, SheddingIsOffOutsideProductionAndUnderTheThreshold) {
  // The first four runs use the figure that sheds in EachSwitchOnAndOff, 950, so only the mode can
  // hold shedding back. The last takes the mode "pro" with 850, so there it is the threshold.
  for (const auto& [mode, cpu] : {std::pair<std::string, int64_t>{"dev", 950},
                                  {"test", 950},
                                  {"rt", 950},
                                  {"pre", 950},
                                  {"pro", 850}}) {
    SCOPED_TRACE(mode + " " + std::to_string(cpu));
    RestConf conf = TestConf();
    conf.Mode = mode;
    ServerOptions options;
    options.cpu_usage = [cpu = cpu] { return cpu; };
    options.cpu_sample_interval = 10ms;
    const std::string got = Probe(conf, options, [](Server& s) {
      for (int i = 0; i < 5; ++i) StatusOf(s.Port(), Get("/x"));
      std::this_thread::sleep_for(100ms);
      Client first(s.Port());
      first.Send(Get("/slow"));
      if (!slow_entered.WaitFor()) return std::string("slow request never ran");
      std::string second = StatusOf(s.Port(), Get("/x"));
      first.Read();
      return second;
    });
    EXPECT_EQ(got.substr(0, got.find('|')), "200");
  }
}

TEST(MiddlewareTest, BreakerOpensAfterFailuresAndClosesAgain) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // Clock and random draw are passed in. With time standing still and the draw fixed at 0.5 the
  // breaker decides the same way on each run.
  Breaker breaker([&] { return now; }, [] { return 0.5; });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(breaker.Allow());
    breaker.Record(true);
  }
  int allowed = 0;
  for (int i = 0; i < 40; ++i) {
    // Only requests let through have an outcome to record, as in the server; a refused one reports
    // nothing.
    if (breaker.Allow()) {
      ++allowed;
      breaker.Record(false);
    }
  }
  // Failures dominate: most requests are refused at once.
  EXPECT_LT(allowed, 30);
  EXPECT_FALSE(breaker.Allow());
  // The window slides past the failures: requests pass and successes keep
  // it closed.
  now += std::chrono::seconds(11);
  // Eleven seconds on, the earlier failures must no longer count at all: the very first request
  // has to pass, and so do the other 49.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(breaker.Allow()) << i;
    breaker.Record(true);
  }
}

// Clients that send a refused request again at once must not keep the
// breaker open by themselves once the backend is back: within the same
// window, the successes of the requests let through close it.
TEST(MiddlewareTest, BreakerClosesWhileRefusedRequestsAreSentAgain) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The draws run 0.00, 0.01 and so on to 0.99, then start again, so a refusal chance of 30 %
  // refuses about 30 of each 100 requests without real randomness.
  int draw = 0;
  // Evenly spread draws in [0, 1).
  Breaker breaker([&] { return now; }, [&] { return (draw++ % 100) / 100.0; });
  for (int i = 0; i < 100; ++i) {
    if (breaker.Allow()) breaker.Record(false);
  }
  int allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += breaker.Allow() ? 1 : 0;
  ASSERT_LT(allowed, 40);
  // The backend is back; every request let through succeeds.
  now += std::chrono::seconds(1);
  // Only one second has passed, so the failures are still within the window and successes have to
  // outweigh them. The first 2000 tries are left for the recovery and are not judged.
  int refused_late = 0;
  for (int i = 0; i < 3000; ++i) {
    if (breaker.Allow()) {
      breaker.Record(true);
    } else if (i >= 2000) {
      ++refused_late;
    }
  }
  // The last 1000 tries are ten full rounds of the 100 draws, so even the smallest refusal chance
  // left over would meet the draw 0.00 and show up here.
  EXPECT_EQ(refused_late, 0);
}

TEST(MiddlewareTest, VerboseLogsRequestAndAnswerWithoutSecrets) {
  RestConf conf = TestConf();
  conf.Log.Level = "info";
  conf.Verbose = true;
  const std::string got = Probe(conf, {}, [](Server& s) {
    Client client(s.Port());
    // One header that must be hidden and one that must be logged as it is, so hiding all headers
    // would fail the test just as hiding none would.
    client.Ask(Post("/up", "payload", "Authorization: Bearer s3cret\r\nX-Mine: yes\r\n"));
    return std::string();
  });
  EXPECT_NE(got.find("[HTTP] POST /up - request: headers: {"), std::string::npos) << got;
  EXPECT_NE(got.find("Authorization: [hidden]"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Mine: yes"), std::string::npos) << got;
  EXPECT_NE(got.find("} body: payload - response: 200 payload"), std::string::npos) << got;
  // Looks through the whole captured output, not just the header list, as the value must not slip
  // out in another line either.
  EXPECT_EQ(got.find("s3cret"), std::string::npos) << got;
}

TEST(MiddlewareTest, MetricsUrlGetsThePeriodsStatistics) {
  std::mutex mu;
  std::vector<std::string> reports;
  RestConf sink_conf = TestConf();
  sink_conf.Middlewares.Prometheus = false;
  auto collector = Server::New(sink_conf, ServerOptions{.threads = 1});
  ASSERT_FALSE(collector.error);
  ASSERT_FALSE(collector.value->AddRoutes(
      {{"POST", "/stats", [&](RequestContext& rc) -> asio::awaitable<void> {
          // No co_await follows while the lock is held, so the mutex is released on the thread
          // that took it and the loop is never suspended with it.
          std::lock_guard<std::mutex> lock(mu);
          reports.push_back(rc.request().body());
          co_return;
        }}}));
  ASSERT_FALSE(collector.value->Start());

  RestConf conf = TestConf();
  conf.MetricsUrl = "http://127.0.0.1:" + std::to_string(collector.value->Port()) + "/stats";
  // Only the log line is switched off; the reports to MetricsUrl have to go out all the same.
  conf.Log.Stat = false;
  Probe(conf, ServerOptions{.stat_interval = 100ms}, [](Server& s) {
    StatusOf(s.Port(), Get("/x"));
    StatusOf(s.Port(), Get("/x"));
    // Time for about three periods of 100 ms, so at least the first report is posted before the
    // server ends.
    std::this_thread::sleep_for(350ms);
    return std::string();
  });
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports[0].find("\"name\":\"test\""), std::string::npos) << reports[0];
  // Both requests must end up in the first report, so they have to be finished within the first
  // 100 ms period.
  EXPECT_NE(reports[0].find("\"requests\":2"), std::string::npos) << reports[0];

  RestConf bad = TestConf();
  bad.MetricsUrl = "https://m";
  EXPECT_EQ(Server::New(bad).error.Text(),
            "unsupported setting MetricsUrl: statistics are posted over http:// only");
}

TEST(ServerLogTest, ALogDirectoryThatCannotBeMadeStopsTheStart) {
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() / ("qel-not-a-dir-" + std::to_string(::getpid()));
  // An ordinary file stands where a directory is needed, so making "logs" beneath it fails with
  // "Not a directory" for any user. A directory without write permission would not stop a test run
  // as root.
  std::ofstream(file) << "x";
  RestConf conf = TestConf();
  conf.Log.Mode = "file";
  conf.Log.Path = (file / "logs").string();
  EXPECT_EQ(Server::New(conf).error.Text(),
            "cannot create the log directory " + conf.Log.Path + ": Not a directory");
  fs::remove(file);
}

}  // namespace
}  // namespace qel::rest
