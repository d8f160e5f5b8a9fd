// Invocation against a real HTTP service on loopback: answers, a refused
// port, time-outs, unknown nodes, batches and the invocation records.
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "tools/cascading-dev/status.h"
#include "tools/cascading-dev/test_backend.h"

namespace qel::cascading_dev {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stub = pb::CascadingModule::Stub;

// A small HTTP service: /slow answers after 1.5 s, anything else echoes the
// method, the X-Custom header and the body.
class LocalService {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the thread
  // starts, so port() is valid and clients can connect as soon as the constructor returns.
  LocalService() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    loop_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket socket(ioc_);
        beast::error_code ec;
        acceptor_.accept(socket, ec);
        // The stop flag is read after accept returns, so the connection made by the destructor
        // ends the loop and is not answered.
        if (stop_ || ec) return;
        // A thread per connection keeps a /slow request from holding up others, which the batch
        // test relies on when it calls two nodes at once.
        workers_.emplace_back([s = std::move(socket)]() mutable { Answer(std::move(s)); });
      }
    });
  }
  // accept blocks, so the destructor connects once to wake it. The flag must be set first, or the
  // loop could take that connection for a normal request and block again. The loop is joined
  // before the workers because it is the one that adds to workers_.
  ~LocalService() {
    stop_ = true;
    asio::ip::tcp::socket poke(ioc_);
    beast::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    loop_.join();
    for (auto& w : workers_) w.join();
  }
  std::string port() const { return std::to_string(port_); }

 private:
  // Serves one request and then closes the socket by letting it go out of scope. Errors end it
  // quietly, since a client that timed out may be gone before the answer is written.
  static void Answer(asio::ip::tcp::socket socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    if (req.target() == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // 201 instead of the usual 200 shows that the status is carried through and not filled in by
    // default.
    http::response<http::string_body> res(http::status::created, 11);
    res.set("X-Echo-Method", req.method_string());
    res.set("X-Custom", req["X-Custom"]);
    res.set(http::field::content_type, "text/plain");
    res.body() = std::string(req.target()) + "|" + req.body();
    res.prepare_payload();
    // The body is cleared only after prepare_payload has computed Content-Length; the other way
    // round the length would be 0 and the HEAD case would test nothing.
    if (req.method() == http::verb::head) res.body().clear();  // the length stays announced
    http::write(socket, res, ec);
  }

  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  // Atomic because the destructor sets it while the accept thread reads it.
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::vector<std::thread> workers_;
};

// Binds a free port and releases it on return, so that a connection to it finds no listener.
std::string ClosedPort() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return std::to_string(a.local_endpoint().port());
}

pb::InvokeRequest Http(const std::string& port, const std::string& path,
                       const std::string& method = "POST", const std::string& body = "ping") {
  pb::InvokeRequestOfHttp h;
  h.set_service_name("echo");
  h.set_service_port(port);
  h.set_service_api_path(path);
  h.set_http_method(method);
  (*h.mutable_http_header())["X-Custom"] = "yes";
  (*h.mutable_http_header())["Content-Type"] = "text/plain";
  h.set_http_body(body);
  pb::InvokeRequest r;
  r.mutable_request()->PackFrom(h);
  return r;
}

// Unpacks the HTTP answer from the Any. If it holds another type the test fails here and gets an
// empty message.
pb::InvokeResponseOfHttp Payload(const pb::InvokeResponse& r) {
  pb::InvokeResponseOfHttp h;
  EXPECT_TRUE(r.response().UnpackTo(&h));
  return h;
}

// Each test gets a fresh service and backend, so record counts start from the backend's initial
// state and not from another test.
class InvokeTest : public ::testing::Test {
 protected:
  // Returns the response even when the call fails; a test that cares about the gRPC status passes
  // a pointer for it.
  pb::InvokeNodeServiceResponse Invoke(
      const std::string& node, const pb::InvokeRequest& request, const std::string& lang = "",
      grpc::Status* status = nullptr,
      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    pb::InvokeNodeServiceRequest req;
    req.set_node_id(node);
    *req.mutable_request() = request;
    pb::InvokeNodeServiceResponse resp;
    grpc::Status s = b.Call(&Stub::InvokeNodeService, req, &resp, lang, deadline);
    if (status) *status = s;
    return resp;
  }

  LocalService service;
  TestBackend b;
};

TEST_F(InvokeTest, CallsTheServiceAndRecordsTheCall) {
  grpc::Status status;
  const pb::InvokeNodeServiceResponse resp =
      Invoke("east-b", Http(service.port(), "/hello?x=1"), "", &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(resp.response().is_timeout());
  EXPECT_FALSE(resp.response().has_error_response());
  const pb::InvokeResponseOfHttp h = Payload(resp.response());
  EXPECT_EQ(h.http_code(), 201);
  EXPECT_EQ(h.http_status(), "201 Created");
  EXPECT_EQ(h.http_header().at("X-Echo-Method"), "POST");
  EXPECT_EQ(h.http_header().at("X-Custom"), "yes");
  // The query string arrives as part of the target, and "ping" is the default body of Http().
  EXPECT_EQ(h.http_body(), "/hello?x=1|ping");
  EXPECT_TRUE(resp.summary().has_total_cost());
  ASSERT_FALSE(resp.invoke_id().empty());

  pb::GetInvokeNodeServiceRecordRequest get;
  get.set_invoke_id(resp.invoke_id());
  pb::GetInvokeNodeServiceRecordResponse record;
  ASSERT_TRUE(b.Call(&Stub::GetInvokeNodeServiceRecords, get, &record).ok());
  EXPECT_EQ(record.invoke_record().target_node_id(), "east-b");
  // The source is the backend's own current node, which is "east" here, not something the caller
  // sent.
  EXPECT_EQ(record.invoke_record().source_node_id(), "east");
  EXPECT_EQ(record.invoke_record().invoke_status(), pb::Complete);
  EXPECT_EQ(Payload(record.invoke_record().response()).http_body(), "/hello?x=1|ping");

  // HEAD answers announce a body they do not carry; the call must not wait for it.
  const pb::InvokeNodeServiceResponse head =
      Invoke("east-a", Http(service.port(), "/other", "HEAD", ""));
  EXPECT_EQ(Payload(head.response()).http_code(), 201);
  EXPECT_EQ(Payload(head.response()).http_body(), "");
  pb::QueryInvokeNodeServiceRecordsRequest query;
  query.set_node_id("east-b");
  pb::QueryInvokeNodeServiceRecordsResponse records;
  ASSERT_TRUE(b.Call(&Stub::QueryInvokeNodeServiceRecords, query, &records).ok());
  // The filter goes by target node, so the HEAD call to east-a is left out; without the filter
  // both calls are counted.
  EXPECT_EQ(records.total(), 1);
  query.clear_node_id();
  ASSERT_TRUE(b.Call(&Stub::QueryInvokeNodeServiceRecords, query, &records).ok());
  EXPECT_EQ(records.total(), 2);
  EXPECT_EQ(records.records(0).target_node_id(), "east-a");  // newest first

  get.set_invoke_id("i-none");
  EXPECT_EQ(SubCode(b.Call(&Stub::GetInvokeNodeServiceRecords, get, &record)),
            pb::InvokeNodeServiceRecordNotExists);
}

// A failure on the node's side leaves the gRPC status OK and appears as an error response inside
// the answer, with a friendly message in the caller's language.
TEST_F(InvokeTest, NodeFailuresBecomeTheNodesErrorResponse) {
  struct Case {
    const char* name;
    std::string node;
    pb::InvokeRequest request;
    int code;
    bool timeout;
  } cases[] = {
      {"unknown node", "ghost", Http(service.port(), "/hello"), pb::NodeNotExists, false},
      {"applicant outside the tree", "south", Http(service.port(), "/hello"), pb::NodeNotExists,
       false},
      {"refused port", "east-b", Http(ClosedPort(), "/hello"), pb::ConnectToTargetNodeUnreachable,
       false},
      {"time-out of the request", "east-b", Http(service.port(), "/slow"),
       pb::TargetNodeInvokeTimeout, true},
  };
  // Index 3 is the time-out case, so the order of the table matters. The 200 ms limit runs out
  // well before /slow answers at 1.5 s.
  cases[3].request.mutable_timeout()->set_nanos(200'000'000);
  for (const Case& c : cases) {
    grpc::Status status;
    const pb::InvokeNodeServiceResponse resp = Invoke(c.node, c.request, "zh-CN", &status);
    ASSERT_TRUE(status.ok()) << c.name;
    EXPECT_EQ(resp.response().error_response().code(), c.code) << c.name;
    EXPECT_EQ(resp.response().is_timeout(), c.timeout) << c.name;
    EXPECT_FALSE(resp.response().has_response()) << c.name;
    EXPECT_EQ(resp.response().error_response().friendly_message(),
              LocalizedMessage(static_cast<pb::ErrorCode>(c.code), "zh-CN"))
        << c.name;
  }
  // The loop compares with the function the backend itself uses, so one literal text is checked
  // here as well.
  EXPECT_EQ(LocalizedMessage(pb::NodeNotExists, "zh-CN"), "节点不存在");
}

// The request sets no time-out, so the deadline decides: 600 ms less the 100 ms margin leaves
// about 500 ms for the call. An OK status shows the answer came back in time, and the 1400 ms
// bound lies below the service's 1.5 s.
TEST_F(InvokeTest, EndsBeforeTheCallersDeadline) {
  grpc::Status status;
  const auto start = std::chrono::steady_clock::now();
  const pb::InvokeNodeServiceResponse resp =
      Invoke("east-b", Http(service.port(), "/slow"), "", &status, std::chrono::milliseconds(600));
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(resp.response().is_timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

TEST_F(InvokeTest, BatchAnswersPerNodeWithTheFailCount) {
  pb::BatchInvokeNodeServiceRequest req;
  // Four ids but three distinct nodes: east-a is called once, and only ghost fails, which gives a
  // total of 3 and a fail count of 1.
  for (const char* id : {"east-a", "ghost", "east-b", "east-a"}) req.add_node_ids(id);
  *req.mutable_request() = Http(service.port(), "/hello");
  pb::BatchInvokeNodeServiceResponse resp;
  ASSERT_TRUE(b.Call(&Stub::BatchInvokeNodeService, req, &resp).ok());
  EXPECT_EQ(resp.total(), 3);
  EXPECT_EQ(resp.fail_count(), 1);
  EXPECT_EQ(resp.responses().at("ghost").response().error_response().code(), pb::NodeNotExists);
  EXPECT_EQ(Payload(resp.responses().at("east-b").response()).http_code(), 201);
  EXPECT_NE(resp.responses().at("east-a").invoke_id(), resp.responses().at("east-b").invoke_id());

  *req.mutable_request() = Http(service.port(), "/slow");
  req.mutable_request()->mutable_timeout()->set_nanos(200'000'000);
  ASSERT_TRUE(b.Call(&Stub::BatchInvokeNodeService, req, &resp).ok());
  // Both real nodes time out and ghost is still unknown, so all three count as failed.
  EXPECT_EQ(resp.fail_count(), 3);
  EXPECT_TRUE(resp.responses().at("east-a").response().is_timeout());
}

// These requests are turned down before any node is called, so the error is in the gRPC status and
// its sub code, unlike the node failures above.
TEST_F(InvokeTest, RefusesRequestsThatCanNotBeSentAsGiven) {
  pb::InvokeRequest not_http;
  // A valid message of the wrong type: the Any names PingRequest, so unpacking it as an HTTP
  // request fails.
  not_http.mutable_request()->PackFrom(pb::PingRequest());
  pb::InvokeRequest with_header = Http(service.port(), "/hello");
  pb::InvokeRequestOfHttp h;
  // The Any holds serialized bytes, so the header can only be changed by unpacking the request,
  // editing it and packing it again.
  with_header.request().UnpackTo(&h);
  (*h.mutable_http_header())["X-Evil"] = "a\r\nHost: elsewhere";
  with_header.mutable_request()->PackFrom(h);
  struct Case {
    const char* name;
    std::string node;
    pb::InvokeRequest request;
    int code;
  } cases[] = {
      {"no node", "", Http(service.port(), "/hello"), pb::RequestParameterNodeIdIncorrect},
      {"payload of another type", "east-b", not_http, pb::UnboxingPBAnyFailed},
      {"port not a number", "east-b", Http("http", "/hello"), pb::RequestParameterIncorrect},
      {"path with a blank", "east-b", Http(service.port(), "/a b"), pb::RequestParameterIncorrect},
      {"path with a line break", "east-b", Http(service.port(), "/a\r\nX: y"),
       pb::RequestParameterIncorrect},
      {"method that is no token", "east-b", Http(service.port(), "/a", "GE T"),
       pb::RequestParameterIncorrect},
      {"header with a line break", "east-b", with_header, pb::RequestParameterIncorrect},
  };
  for (const Case& c : cases) {
    grpc::Status status;
    Invoke(c.node, c.request, "", &status);
    EXPECT_EQ(SubCode(status), c.code) << c.name;
  }
  // No node ids are added; the batch checks them before the request, so the otherwise valid
  // payload does not matter.
  pb::BatchInvokeNodeServiceRequest empty;
  *empty.mutable_request() = Http(service.port(), "/hello");
  pb::BatchInvokeNodeServiceResponse resp;
  EXPECT_EQ(SubCode(b.Call(&Stub::BatchInvokeNodeService, empty, &resp)),
            pb::RequestParameterNodeIdIncorrect);
}

}  // namespace
}  // namespace qel::cascading_dev
