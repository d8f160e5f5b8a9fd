// The invoke proxy through the real programs: HTTP into the service, gRPC to
// the dev backend, and from there HTTP to a real service on loopback that
// echoes what it received.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e_harness.h"

namespace qel::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

// The "remote" service: answers 201 with a JSON echo of the request, except
// /slow, which answers only after two seconds. One thread per connection.
class EchoService {
 public:
  // Port 0 lets the system pick a free port, which is read back before the thread starts. The
  // thread starts in the body, once every member it uses has been constructed.
  EchoService() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  // The flag is set before the wake-up, so the loop sees it and returns instead of serving the
  // poke. The accept thread is joined before the connection threads, because until then it may
  // still add to the list. A request to /slow can hold this up for its two seconds.
  ~EchoService() {
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Wakes a blocked accept.
    asio::ip::tcp::socket poke(ioc_);
    poke.connect({asio::ip::make_address("127.0.0.1"), static_cast<asio::ip::port_type>(port_)},
                 ec);
    accept_thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : connections_) t.join();
  }
  int port() const { return port_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      asio::ip::tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // The flag is tested again after the accept, since the connection just taken may be the
      // destructor's poke.
      if (ec || stopping_) return;
      std::lock_guard<std::mutex> lock(mu_);
      // The socket moves into the lambda and from there into Serve, so each thread owns its
      // connection; the lambda is mutable because moving out of a capture changes it.
      connections_.emplace_back([s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  // Handles one request and then closes the connection. A failed read ends it without an answer.
  static void Serve(asio::ip::tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    // Two seconds is well over the 500 ms the backend is given for an invoke, so this path times
    // out.
    if (req.target() == "/slow") std::this_thread::sleep_for(std::chrono::seconds(2));
    // Each header name maps to an array with one entry per occurrence. X-Dup sent twice would show
    // as ["first","second"], so a test can tell whether duplicates were forwarded.
    json::object headers;
    for (const auto& f : req) {
      json::value& values = headers[std::string(f.name_string())];
      if (!values.is_array()) values.emplace_array();
      values.as_array().emplace_back(std::string(f.value()));
    }
    http::response<http::string_body> res{http::status::created, 11};
    res.set("X-Echo", "yes");
    res.set(http::field::content_type, "text/plain");
    // A recognisable credential in the answer, which the log check of the single-node test
    // searches for.
    res.set(http::field::set_cookie, "session=remote-secret");
    res.body() = json::serialize(json::object{{"method", std::string(req.method_string())},
                                              {"target", std::string(req.target())},
                                              {"headers", headers},
                                              {"body", req.body()}});
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    res.prepare_payload();
    http::write(socket, res, ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  // Declared before the acceptor, which needs it during construction and is destroyed before it.
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

// Collects six bits per character and emits a byte whenever eight are ready. For "TWE=": T is 19
// and W is 22, giving 1238 with 12 bits, and 1238 >> 4 is 77, 'M'; E is 4, giving 79236 with 10
// bits, whose next byte is 97, 'a'; '=' ends the loop. The input must hold only alphabet
// characters before the padding.
std::string Base64Decode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    if (c == '=') break;
    // Bits already emitted stay in the upper part and are shifted out in time; the mask below
    // keeps them out of the next byte.
    bits = (bits << 6) | static_cast<uint32_t>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// One echo service and one stack serve the whole suite, so tests share the two processes. Whatever
// a test changes in the backend is undone by the reset in SetUp, or by the test itself.
class InvokeRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    echo_ = new EchoService();
    StackOptions options;
    options.log_level = "debug";
    // Long enough that only a disconnect ends a held call early.
    options.timeout_ms = 20000;
    // The backend gives up on a remote service after 500 ms, far below the service's own 20 s, so
    // a slow remote ends as the backend's timeout.
    options.backend_args = {"--invoke-timeout-ms", "500"};
    auto started = Stack::Start(options);
    ASSERT_FALSE(started.error) << started.error.Text();
    // Ownership passes to the static pointer and ends in TearDownTestSuite. If the start failed,
    // the pointer stays null.
    stack_ = started.value.release();
  }
  static void TearDownTestSuite() {
    // The stack goes first, so the backend has stopped before the service it calls disappears.
    delete stack_;
    delete echo_;
  }
  void SetUp() override {
    // Turns a failed suite start into a test failure instead of a null dereference.
    ASSERT_NE(stack_, nullptr);
    // Clears the fault rules and the call journal, so LastRequest can report only calls of the
    // current test.
    ASSERT_FALSE(stack_->ResetBackend());
  }

  // Builds the three query parameters that name the echo service. The path goes in without
  // escaping, so it must already be fit for a query.
  static std::string Service(std::string_view path) {
    return "serviceName=echo&servicePort=" + std::to_string(echo_->port()) +
           "&serviceApiPath=" + std::string(path);
  }
  // A transport error is recorded without ending the test, and the caller then gets the result's
  // value as it stands.
  static HttpResponse Do(std::string_view method, std::string_view target,
                         const std::string& body = "", const Headers& headers = {}) {
    auto r = stack_->Request(method, target, body, headers);
    EXPECT_FALSE(r.error) << r.error.Text();
    return r.value;
  }
  static json::value LastRequest(std::string_view method) {
    auto calls = stack_->BackendCalls();
    EXPECT_FALSE(calls.error);
    // A JSON null stands for a method that has not been called since the last reset, which the
    // tests use both to prove that no call was made and to wait for one.
    if (calls.error || !calls.value.as_object().contains(method)) return nullptr;
    return calls.value.at(method).at("last_request");
  }

  static inline EchoService* echo_ = nullptr;
  static inline Stack* stack_ = nullptr;
};

// Each case is checked from two sides: the echo shows what reached the remote service, and the
// backend's journal shows what the service sent over gRPC.
TEST_F(InvokeRoutesTest, SingleNodeForwardsTheRequestAndAnswersTheRemoteAnswer) {
  struct Case {
    std::string name;
    std::string method;
    std::string query;
    std::string body;
    std::string want_method;
  };
  // In the second case the caller sends GET with method=POST in the query, and the remote service
  // must see POST.
  const Case cases[] = {
      {"GET without body", "GET", "", "", "GET"},
      {"method overrides the caller's", "GET", "&method=POST", "", "POST"},
      {"body forwarded", "PUT", "", R"({"a":1})", "PUT"},
  };
  const std::string secret = "Bearer very-secret-token-42";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r =
        Do(c.method, "/v1/invokes/http/nodes/east-a?" + Service("/hello") + c.query, c.body,
           {{"X-Dup", "first"},
            {"x-dup", "second"},
            {"authorization", secret},
            {"Cookie", "sid=cookie-secret"}});
    // The remote status 201 comes through as the HTTP status. The content type does not: the echo
    // says text/plain, while the answer is application/json.
    EXPECT_EQ(r.status, 201u);
    EXPECT_EQ(r.Header("X-Echo"), "yes");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    json::value echo = r.Json();
    ASSERT_TRUE(echo.is_object()) << r.body;
    EXPECT_EQ(echo.at("method").as_string(), c.want_method);
    EXPECT_EQ(echo.at("target").as_string(), "/hello");
    EXPECT_EQ(echo.at("body").as_string(), c.body);
    // One value per header name, credentials forwarded unchanged.
    EXPECT_EQ(echo.at("headers").at("X-Dup"), json::array({"first"}));
    EXPECT_EQ(echo.at("headers").at("Authorization"), json::array({secret}));

    json::value sent = LastRequest("InvokeNodeService");
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(sent.at("node_id").as_string(), "east-a");
    EXPECT_EQ(sent.at("request").at("request").at("http_method").as_string(), c.want_method);
  }
  // The echo service copies the request headers into its answer body, which
  // the service logs as the remote sent it; credentials must be absent from
  // everything else: the request lines and the answer's header map.
  std::string log = stack_->ServiceLogWith("http_method=PUT");
  // The markers prove that the headers were logged at all; without them the absence checks below
  // would also pass on an empty log.
  EXPECT_NE(log.find("Authorization:[REDACTED]"), std::string::npos);
  EXPECT_NE(log.find("Cookie:[REDACTED]"), std::string::npos);
  for (std::size_t at = log.find("http_body: \""); at != std::string::npos;
       at = log.find("http_body: \"", at)) {
    // Skips the 12 characters of the search text to the start of the value. A backslash advances
    // by two, so an escaped quote does not end the value: for http_body: "a\"b" the scan visits
    // 12, 13 and 15, stops at 16, and 17 characters are erased. The next search resumes at the
    // same position, since the rest has moved up.
    std::size_t end = at + 12;
    while (end < log.size() && log[end] != '"') end += log[end] == '\\' ? 2 : 1;
    log.erase(at, end + 1 - at);
  }
  EXPECT_EQ(log.find("very-secret-token-42"), std::string::npos) << log;
  EXPECT_EQ(log.find("cookie-secret"), std::string::npos);
  // This value comes from the Set-Cookie header of the echo's answer, so the check covers the
  // response direction.
  EXPECT_EQ(log.find("remote-secret"), std::string::npos);
}

// Most rows break more than one parameter, and the expected code reveals which check comes first:
// service name, port, path, then node ids.
TEST_F(InvokeRoutesTest, ParametersAreCheckedInOrder) {
  const std::string port = "servicePort=" + std::to_string(echo_->port());
  struct Case {
    std::string target;
    int64_t want;
  };
  // The second row has a blank name and no node id, yet expects 200036 for the name. The last has
  // a node id but no port, so it expects 200037. A path of "+" decodes to a space and counts as
  // blank.
  const Case cases[] = {
      {"/v1/invokes/http/nodes/east-a?serviceName=%20%20", 200036},
      {"/v1/invokes/http/nodes/?serviceName=%20", 200036},
      {"/v1/invokes/http/nodes/east-a?serviceName=echo", 200037},
      {"/v1/invokes/http/nodes/east-a?serviceName=echo&" + port + "&serviceApiPath=+", 200038},
      {"/v1/invokes/http/nodes/?" + Service("/x"), 200002},
      {"/v1/invokes/http/nodes/batch?" + Service("/x"), 200002},
      {"/v1/invokes/http/nodes/batch?" + Service("/x") + "&nodeIds=", 200002},
      {"/v1/invokes/http/nodes/batch?serviceName=echo&nodeIds=a", 200037},
  };
  for (const Case& c : cases) {
    HttpResponse r = Do("GET", c.target);
    // A rejected parameter is still answered with HTTP 200; the error is in the envelope's code,
    // and the data key is left out.
    EXPECT_EQ(r.status, 200u) << c.target;
    json::value env = r.Json();
    ASSERT_TRUE(env.is_object()) << c.target << ": " << r.body;
    EXPECT_EQ(env.at("code").as_int64(), c.want) << c.target;
    EXPECT_FALSE(env.as_object().contains("data")) << c.target;
  }
  // SetUp emptied the journal, so null here means that no row got as far as the backend.
  EXPECT_TRUE(LastRequest("InvokeNodeService").is_null());
  EXPECT_TRUE(LastRequest("BatchInvokeNodeService").is_null());
}

// The list splits at commas into "east-a", " east-b", "" and "nope", neither trimmed nor filtered.
// Only the first is a known node, hence failCount 3 of total 4.
TEST_F(InvokeRoutesTest, BatchAnswersEveryNode) {
  HttpResponse r = Do("GET", "/v1/invokes/http/nodes/batch?" + Service("/hello") +
                                 "&nodeIds=east-a,%20east-b,,nope");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Keys in byte order at the top level; the empty node id sorts first.
  EXPECT_EQ(r.body.rfind(R"({"failCount":3,"responses":{"":{"invokeId":)", 0), 0u) << r.body;
  // "total" sorts after "failCount" and "responses", so it closes the document.
  EXPECT_NE(r.body.find(R"(,"total":4})"), std::string::npos);

  json::value sent = LastRequest("BatchInvokeNodeService");
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent.at("node_ids"), json::array({"east-a", " east-b", "", "nope"}));

  json::value doc = r.Json();
  const json::value& ok = doc.at("responses").at("east-a");
  EXPECT_EQ(ok.at("response").at("isTimeout").as_bool(), false);
  EXPECT_TRUE(ok.at("response").at("errorResponse").is_null());
  // The outer response is the node's outcome, the inner one the remote HTTP answer.
  const json::value& answer = ok.at("response").at("response");
  EXPECT_EQ(answer.at("http_code").as_int64(), 201);
  EXPECT_EQ(answer.at("http_status").as_string(), "201 Created");
  EXPECT_EQ(answer.at("http_header").at("X-Echo").as_string(), "yes");
  // In a batch the remote body travels as base64 inside the JSON, whereas the single-node route
  // returns it directly.
  json::value echo = json::parse(Base64Decode(answer.at("http_body").as_string()));
  EXPECT_EQ(echo.at("target").as_string(), "/hello");
  EXPECT_TRUE(ok.at("summary").at("total_cost").is_object());

  // The leading space makes this an unknown node. Its failure carries an error code, and the inner
  // response is an empty object rather than null.
  const json::value& missing = doc.at("responses").at(" east-b").at("response");
  EXPECT_EQ(missing.at("errorResponse").at("code").as_int64(), 13);
  EXPECT_EQ(missing.at("response"), json::object());
}

// The echo needs 2 s and the backend stops waiting after 500 ms. The batch itself still succeeds
// with HTTP 200, and the timeout shows only in the node's outcome, with code 19 where an unknown
// node has 13.
TEST_F(InvokeRoutesTest, TimedOutNodeInABatch) {
  HttpResponse r =
      Do("POST", "/v1/invokes/http/nodes/batch?" + Service("/slow") + "&nodeIds=east-a");
  ASSERT_EQ(r.status, 200u);
  json::value doc = r.Json();
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_EQ(doc.at("failCount").as_int64(), 1);
  const json::value& outcome = doc.at("responses").at("east-a").at("response");
  EXPECT_EQ(outcome.at("isTimeout").as_bool(), true);
  EXPECT_EQ(outcome.at("errorResponse").at("code").as_int64(), 19);
  EXPECT_EQ(outcome.at("response"), json::object());
}

TEST_F(InvokeRoutesTest, BackendDownAnswers200009) {
  ASSERT_FALSE(stack_->DropBackend());
  HttpResponse single = Do("GET", "/v1/invokes/http/nodes/east-a?" + Service("/hello"));
  HttpResponse batch =
      Do("GET", "/v1/invokes/http/nodes/batch?" + Service("/hello") + "&nodeIds=a");
  // The backend is restored before the answers are compared, so it is back whatever they contain.
  ASSERT_FALSE(stack_->RestoreBackend());
  const std::string want = R"({"code":200009,"message":"server internal error",)"
                           R"("friendly_message":"server internal error"})";
  EXPECT_EQ(single.status, 200u);
  EXPECT_EQ(single.body, want);
  EXPECT_EQ(batch.body, want);
  // The next tests need the channel connected again, past its reconnect backoff.
  bool back = false;
  // Up to 300 tries with 50 ms between them give the channel about 15 s, plus the time of the
  // requests, to reconnect.
  for (int i = 0; i < 300 && !back; ++i) {
    back = Do("GET", "/v1/nodes/current?details_required=true").body.find(R"("code":0)") !=
           std::string::npos;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(back);
}

// A client that goes away while the backend holds the call: the service
// cancels the call in flight instead of leaving it to its deadline.
TEST_F(InvokeRoutesTest, ClientDisconnectCancelsTheBackendCall) {
  // The backend holds the call for 15 s and the service's deadline is 20 s, so a cancellation seen
  // within the 5 s of polling below can come from neither.
  ASSERT_FALSE(stack_->InjectFault(R"({"method":"InvokeNodeService","delay_ms":15000})"));
  // A plain socket is used because HttpDo waits for the answer, while this test must close the
  // connection before one arrives.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(stack_->service_port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request =
      "GET /v1/invokes/http/nodes/east-a?" + Service("/hello") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Wait until the backend holds the call, then go away.
  for (int i = 0; i < 200 && LastRequest("InvokeNodeService").is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Closing before the call had reached the backend would leave nothing to cancel, so the test
  // goes on only once the journal shows the request. This also guarantees the entry that the loop
  // below reads.
  ASSERT_FALSE(LastRequest("InvokeNodeService").is_null());
  ::close(fd);

  int64_t cancelled = 0;
  // The cancellation reaches the backend some time after the close, so the counter is polled for
  // up to 250 times 20 ms.
  for (int i = 0; i < 250 && cancelled == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto calls = stack_->BackendCalls();
    ASSERT_FALSE(calls.error);
    cancelled = calls.value.at("InvokeNodeService").at("cancelled").as_int64();
  }
  EXPECT_EQ(cancelled, 1);
}

}  // namespace
}  // namespace qel::e2e
