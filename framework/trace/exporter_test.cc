// Each exporter against a collector on loopback that reads what it gets with
// a decoder of its own (Boost.JSON for the JSON encodings, the OTLP schema
// for otlpgrpc, Apache Thrift's Python library for jaeger), and the export
// thread against a collector that is down or never answers.
#include "framework/trace/exporter.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/trace/span.h"
#include "framework/trace/tracer.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace qel::trace {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace otlp = opentelemetry::proto::collector::trace::v1;

// An HTTP collector on loopback: keeps each request it is sent and answers
// with `status`, after `fail_first` answers of 503, or, stalled, never.
class HttpSink {
 public:
  struct Request {
    std::string target;
    std::string content_type;
    std::map<std::string, std::string> headers;
    std::string body;
  };

  explicit HttpSink(bool stalled = false, int fail_first = 0)
      : stalled_(stalled),
        fail_first_(fail_first),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the body, when mu_ and the lists declared after thread_ exist; the acceptor is
    // already listening, so a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~HttpSink() {
    {
      // AcceptLoop tests stopping_ under the same lock, so no connection thread is added once this
      // block is done.
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes the Serve threads of a stalled sink, which otherwise sleep for good and would block
    // the joins below.
    cv_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Joined before the connection threads: AcceptLoop appends to conns_, and the loop below walks
    // that list without the lock.
    thread_.join();
    for (std::thread& t : conns_) t.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port()); }

  // The requests so far, once there are `n` (or after `timeout`).
  std::vector<Request> WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    // Requests answered with 503 and those a stalled sink takes are not counted. On a timeout the
    // shorter list comes back, so callers check its size before they index it.
    cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    return requests_;
  }
  int answered_503() const { return answered_503_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      // Blocks until a client connects or the destructor shuts the listener down, which surfaces
      // as an error and ends the thread.
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      fds_.push_back(socket.native_handle());
      // The connection's thread becomes the owner of the socket. `mutable` lets the lambda move it
      // on into Serve.
      conns_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(tcp::socket socket) {
    // Kept across requests, because one read may already take in bytes of the next request on the
    // same connection.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      // Reached when the client closes its end, which is how a kept connection normally finishes.
      if (ec) return;
      Request r{
          std::string(req.target()), std::string(req[http::field::content_type]), {}, req.body()};
      // Names are stored as they were sent and the map is case-sensitive, so a test that looks up
      // `X-Tenant` also checks that the spelling was kept.
      for (const auto& field : req) r.headers[std::string(field.name_string())] = field.value();
      bool fail = false;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // The connection stays open while the thread sleeps, so the client sees silence and not a
        // reset, and has to run into its own deadline.
        if (stalled_) {
          // Takes the request and never answers.
          cv_.wait(lock, [&] { return stopping_; });
          return;
        }
        if (fail_first_ > 0) {
          // The count is shared by all connections: with 2, the first two requests get 503 and the
          // third gets 200, whether or not the client reconnects.
          --fail_first_;
          ++answered_503_;
          fail = true;
        } else {
          // Stored before the answer is written, so WaitFor may return while the exporter is still
          // waiting for its 200.
          requests_.push_back(std::move(r));
          cv_.notify_all();
        }
      }
      http::response<http::string_body> res{
          fail ? http::status::service_unavailable : http::status::ok, 11};
      res.body() = "{}";
      // Sets Content-Length, which lets the client find the end of the answer while the connection
      // stays open for the next batch.
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec) return;
    }
  }

  bool stalled_;
  int fail_first_;
  // Atomic because answered_503() reads it without taking mu_.
  std::atomic<int> answered_503_{0};
  // Its event loop is never run: accept, read and write are blocking calls here, and the sockets
  // merely need a context to belong to.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, as are fail_first_ and requests_.
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::vector<Request> requests_;
};

// An OTLP collector over gRPC that keeps each export request.
class GrpcSink final : public otlp::TraceService::Service {
 public:
  GrpcSink() {
    grpc::ServerBuilder builder;
    // Port 0 asks for any free port; gRPC stores the one it bound in port_ by the time
    // BuildAndStart returns, so endpoint() is valid from then on.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // A deadline of now cancels calls still running instead of waiting for them. It has to happen in
  // the body, since mu_ and requests_, which Export uses, are destroyed before server_.
  ~GrpcSink() override { server_->Shutdown(std::chrono::system_clock::now()); }

  grpc::Status Export(grpc::ServerContext* ctx, const otlp::ExportTraceServiceRequest* req,
                      otlp::ExportTraceServiceResponse*) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A copy, because the request message belongs to the call and is gone once it ends.
    requests_.push_back(*req);
    // The test configures `X-Tenant`; finding it in lower case here shows that the exporter
    // converted the key. The value is not null-terminated, hence the copy by data and size.
    auto it = ctx->client_metadata().find("x-tenant");
    if (it != ctx->client_metadata().end())
      tenant_ = std::string(it->second.data(), it->second.size());
    cv_.notify_all();
    return grpc::Status::OK;
  }
  std::vector<otlp::ExportTraceServiceRequest> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
    return requests_;
  }
  std::string tenant() {
    std::lock_guard<std::mutex> lock(mu_);
    return tenant_;
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<otlp::ExportTraceServiceRequest> requests_;
  std::string tenant_;
};

// A server span with a remote parent and the client span of a call it made.
std::vector<Span> RequestSpans() {
  Span server;
  server.kind = SpanKind::kServer;
  FromHex("4bf92f3577b34da6a3ce929d0e0e4736", server.trace_id.data(), 16);
  FromHex("1111111111111111", server.span_id.data(), 8);
  FromHex("00f067aa0ba902b7", server.parent_id.data(), 8);
  server.parent_remote = true;
  server.start_ns = 1700000000000000000;
  server.end_ns = 1700000000002000000;
  server.http_method = "GET";
  server.route.assign("/v1/nodes/current");
  server.peer_address.assign("127.0.0.1");
  server.peer_port = 40000;
  server.http_status = 200;
  // Zero is a value to be exported and not an absent one: ExpectOtlpJson looks for it among the
  // attributes.
  server.envelope_code = 0;
  Span client;
  client.kind = SpanKind::kClient;
  client.trace_id = server.trace_id;
  FromHex("2222222222222222", client.span_id.data(), 8);
  client.parent_id = server.span_id;
  // The client call lies inside the server span: it runs from 0.5 ms to 1.5 ms of the server's 2
  // ms.
  client.start_ns = 1700000000000500000;
  client.end_ns = 1700000000001500000;
  client.rpc_method.assign("/tovra.qel.cascading.CascadingModule/GetCurrentNode");
  client.rpc_target.assign("127.0.0.1:50051");
  // The sent and received messages come out as the two events (logs, for jaeger) that the tests
  // count on the client span.
  client.sent_ns = client.start_ns;
  client.sent_bytes = 2;
  client.received_ns = client.end_ns;
  client.received_bytes = 40;
  return {server, client};
}

// Settings not assigned here keep the defaults of Options, and a test changes just the ones it is
// about before calling Install.
Options Exporting(std::string batcher, std::string endpoint) {
  Options o;
  o.service_name = "svc-test";
  o.batcher = std::move(batcher);
  o.endpoint = std::move(endpoint);
  o.batch_delay = 50ms;
  o.retry_initial = 20ms;
  o.retry_max = 100ms;
  return o;
}

void RecordAndFlush() {
  // Both spans are recorded back to back before the flush, as the tests expect to find the pair in
  // one batch.
  for (const Span& s : RequestSpans()) Record(s);
  EXPECT_TRUE(Flush(10s));
}

class ExporterTest : public ::testing::Test {
 protected:
  // The tracer is shared by all tests in the process, so each one ends by installing empty
  // options. By then the test's own sink, a local of its body, is already destroyed.
  void TearDown() override { ASSERT_FALSE(Install(Options{})); }
};

// Returns the first match, or a JSON null when the key is missing, so the caller's comparison
// fails with a readable message instead of an exception.
json::value Attr(const json::array& attrs, std::string_view key) {
  for (const json::value& a : attrs) {
    if (a.at("key").as_string() == key) return a.at("value");
  }
  return nullptr;
}

// What an OTLP JSON batch says of the two spans of RequestSpans.
void ExpectOtlpJson(const std::string& body) {
  // parse() and at() throw on malformed JSON or a missing key, which fails the test. An ASSERT in
  // this helper leaves only the helper, not the test that called it.
  json::value doc = json::parse(body);
  const json::value& rs = doc.at("resourceSpans").at(0);
  EXPECT_EQ(Attr(rs.at("resource").at("attributes").as_array(), "service.name"),
            json::value({{"stringValue", "svc-test"}}));
  const json::array& spans = rs.at("scopeSpans").at(0).at("spans").as_array();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].at("name"), "GET /v1/nodes/current");
  EXPECT_EQ(spans[0].at("parentSpanId"), "00f067aa0ba902b7");
  // OTLP JSON writes 64-bit integers as strings, hence "0" and not 0.
  EXPECT_EQ(Attr(spans[0].at("attributes").as_array(), "envelope.code"),
            json::value({{"intValue", "0"}}));
  // The span name is the gRPC method without its leading slash.
  EXPECT_EQ(spans[1].at("name"), "tovra.qel.cascading.CascadingModule/GetCurrentNode");
  EXPECT_EQ(spans[1].at("traceId"), spans[0].at("traceId"));
  EXPECT_EQ(spans[1].at("parentSpanId"), spans[0].at("spanId"));
  EXPECT_EQ(spans[1].at("events").as_array().size(), 2u);
}

TEST_F(ExporterTest, OtlpHttpPostsOtlpJsonWithItsHeadersAndPath) {
  HttpSink sink;
  Options o = Exporting("otlphttp", sink.endpoint());
  // Differs from the default `/v1/traces`, so the check on the target below can pass only if this
  // setting was used.
  o.otlp_http_path = "/otlp/v1/traces";
  o.headers = {{"X-Tenant", "blue"}};
  // Install returns an error object that tests as false on success, so ASSERT_FALSE means the
  // settings were accepted.
  ASSERT_FALSE(Install(o));
  RecordAndFlush();
  auto got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/otlp/v1/traces");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].headers["X-Tenant"], "blue");
  ExpectOtlpJson(got[0].body);
  // "At least", because the counters may already hold spans exported by earlier tests in the same
  // process.
  EXPECT_GE(GetStats().exported, 2u);
}

TEST_F(ExporterTest, OtlpHttpTakesAUrlAndDefaultsItsPath) {
  HttpSink sink;
  // The URL ends after the port, so its path is empty and the exporter has to fall back on its
  // default.
  ASSERT_FALSE(Install(Exporting("otlphttp", "http://" + sink.endpoint())));
  RecordAndFlush();
  auto got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v1/traces");
}

TEST_F(ExporterTest, FileWritesOneBatchALine) {
  const std::string path = ::testing::TempDir() + "trace_file_exporter.jsonl";
  // The exporter opens the file for appending, so lines left by an earlier run would be counted as
  // well.
  std::filesystem::remove(path);
  ASSERT_FALSE(Install(Exporting("file", path)));
  RecordAndFlush();
  // The second flush makes a second batch, and with it the second line. Each line is parsed on its
  // own below and has to hold both spans.
  RecordAndFlush();
  ASSERT_FALSE(Install(Options{}));
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ExpectOtlpJson(line);
  }
  EXPECT_EQ(lines, 2);
}

TEST_F(ExporterTest, OtlpGrpcCallsTheTraceService) {
  GrpcSink sink;
  Options o = Exporting("otlpgrpc", sink.endpoint());
  o.headers = {{"X-Tenant", "green"}};
  ASSERT_FALSE(Install(o));
  RecordAndFlush();
  auto got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(sink.tenant(), "green");
  const auto& rs = got[0].resource_spans(0);
  EXPECT_EQ(rs.resource().attributes(0).key(), "service.name");
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "svc-test");
  const auto& spans = rs.scope_spans(0).spans();
  ASSERT_EQ(spans.size(), 2);
  EXPECT_EQ(spans[0].name(), "GET /v1/nodes/current");
  EXPECT_EQ(spans[1].trace_id(), spans[0].trace_id());
  EXPECT_EQ(spans[1].parent_span_id(), spans[0].span_id());
  EXPECT_EQ(spans[1].kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_CLIENT);
  bool method = false;
  for (const auto& kv : spans[1].attributes()) {
    // The attribute holds the last part of the method path alone, whereas the span's name holds
    // all of it.
    if (kv.key() == "rpc.method") method = kv.value().string_value() == "GetCurrentNode";
  }
  EXPECT_TRUE(method);
  EXPECT_EQ(spans[1].events_size(), 2);
}

TEST_F(ExporterTest, ZipkinPostsV2Json) {
  HttpSink sink;
  ASSERT_FALSE(Install(Exporting("zipkin", "http://" + sink.endpoint() + "/api/v2/spans")));
  RecordAndFlush();
  auto got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/v2/spans");
  json::value doc = json::parse(got[0].body);
  const json::array& spans = doc.as_array();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].at("name"), "GET /v1/nodes/current");
  EXPECT_EQ(spans[0].at("kind"), "SERVER");
  // Zipkin has no resource block around its spans, so the service name is looked for in the span
  // itself.
  EXPECT_EQ(spans[0].at("localEndpoint").at("serviceName"), "svc-test");
  EXPECT_EQ(spans[1].at("parentId"), spans[0].at("id"));
  EXPECT_EQ(spans[1].at("tags").at("rpc.method"), "GetCurrentNode");
}

// The jaeger batch as Apache Thrift's Python library reads it; null when
// the thrift compiler or the library is missing.
json::value DecodeJaeger(const std::string& body, std::string* why) {
  const std::string dir = ::testing::TempDir() + "jaeger_gen";
  std::filesystem::create_directories(dir);
  // Relative to the working directory, like `testing/decode_jaeger.py` below, so the test has to
  // be started from the directory both paths fit.
  const std::string idl = std::filesystem::absolute("../../protocol/jaeger/jaeger.thrift").string();
  // A non-zero status covers a missing compiler as well as one that rejects the IDL; its output
  // goes to the test log.
  if (std::system(("thrift --gen py -out " + dir + " " + idl + " 2>&1").c_str()) != 0) {
    *why = "the thrift compiler (Debian thrift-compiler) did not run";
    return nullptr;
  }
  const std::string batch = dir + "/batch.bin";
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // the script reads it.
  std::ofstream(batch, std::ios::binary) << body;
  const std::string out = dir + "/batch.json";
  // Standard error goes into the same file: after a failure the file holds the message to report,
  // and after a success it has to be nothing but JSON.
  const std::string cmd =
      "/usr/bin/python3 testing/decode_jaeger.py " + dir + " " + batch + " > " + out + " 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream err(out);
    *why = "decode_jaeger.py failed (Debian python3-thrift): " +
           std::string(std::istreambuf_iterator<char>(err), {});
    return nullptr;
  }
  std::ifstream in(out);
  return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

json::value JaegerTag(const json::value& tags, std::string_view key) {
  for (const json::value& t : tags.as_array()) {
    if (t.at("key").as_string() == key) return t.at("value");
  }
  return nullptr;
}

TEST_F(ExporterTest, JaegerPostsAThriftBatch) {
  HttpSink sink;
  ASSERT_FALSE(Install(Exporting("jaeger", "http://" + sink.endpoint() + "/api/traces")));
  RecordAndFlush();
  auto got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/traces");
  EXPECT_EQ(got[0].content_type, "application/x-thrift");
  std::string why;
  json::value batch = DecodeJaeger(got[0].body, &why);
  // A missing tool fails the test, with the reason in the message; it does not skip it.
  ASSERT_FALSE(batch.is_null()) << why;
  EXPECT_EQ(batch.at("process").at("serviceName"), "svc-test");
  const json::array& spans = batch.at("spans").as_array();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].at("operationName"), "GET /v1/nodes/current");
  // All 32 hex digits are compared, so a loss or swap of either 64-bit half of the trace id would
  // show.
  EXPECT_EQ(spans[0].at("traceId"), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(spans[0].at("spanId"), "1111111111111111");
  EXPECT_EQ(spans[0].at("parentSpanId"), "00f067aa0ba902b7");
  // Jaeger counts in microseconds: 1700000000000000000 ns becomes 1700000000000000, and the
  // 2000000 ns of the server span become 2000.
  EXPECT_EQ(spans[0].at("startTime"), 1700000000000000);
  EXPECT_EQ(spans[0].at("duration"), 2000);
  EXPECT_EQ(JaegerTag(spans[0].at("tags"), "span.kind"), "server");
  EXPECT_EQ(JaegerTag(spans[0].at("tags"), "http.response.status_code"), 200);
  EXPECT_EQ(JaegerTag(spans[0].at("tags"), "http.route"), "/v1/nodes/current");
  EXPECT_EQ(spans[1].at("parentSpanId"), spans[0].at("spanId"));
  EXPECT_EQ(JaegerTag(spans[1].at("tags"), "rpc.method"), "GetCurrentNode");
  EXPECT_EQ(spans[1].at("logs").as_array().size(), 2u);
}

TEST_F(ExporterTest, AFailingCollectorIsTriedAgain) {
  // Not stalled, and the first two requests get 503, which the exporter reports as retryable.
  HttpSink sink(false, 2);
  ASSERT_FALSE(Install(Exporting("otlphttp", sink.endpoint())));
  const Stats before = GetStats();
  RecordAndFlush();
  ASSERT_EQ(sink.WaitFor(1).size(), 1u);
  EXPECT_EQ(sink.answered_503(), 2);
  // Exactly two: a 503 is an answer, so HttpPoster does not repeat the request by itself, and each
  // one reaches the export thread as one failure.
  EXPECT_EQ(GetStats().export_failures - before.export_failures, 2u);
}

// Records `n` spans as fast as it can. (That a request is not slowed is
// measured by bench/load.sh with BENCH_COLLECTOR=down or stalled.)
void RecordMany(int n) {
  // Built once outside the loop, so that the loop spends its time in Record and not in filling
  // spans.
  const Span span = RequestSpans()[0];
  for (int i = 0; i < n; ++i) Record(span);
}

TEST_F(ExporterTest, ADownCollectorSlowsNobodyAndDropsWhatDoesNotFit) {
  uint16_t closed_port = 0;
  {
    // A port nothing listens on any more.
    asio::io_context io;
    // Binding to port 0 finds a free port, and the end of the block releases it, so that a later
    // connect should be refused at once.
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  Options o = Exporting("otlphttp", "127.0.0.1:" + std::to_string(closed_port));
  // Far smaller than the 5000 spans recorded below, so most of them cannot fit while the collector
  // is down.
  o.queue_spans = 64;
  o.batch_spans = 16;
  o.shutdown_timeout = 300ms;
  ASSERT_FALSE(Install(o));
  const Stats before = GetStats();
  RecordMany(5000);
  const Stats during = GetStats();
  // Leaves room for up to 999 spans that were queued or taken out in batches while the loop ran;
  // the exact number depends on timing.
  EXPECT_GT(during.dropped_queue_full - before.dropped_queue_full, 4000u);
  const auto start = std::chrono::steady_clock::now();
  Shutdown();
  // An unbounded stop would go on retrying for retry_elapsed (30 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const Stats after = GetStats();
  EXPECT_EQ(after.exported, before.exported);
  // Shutdown has to account for each span: what was not dropped at the full queue must be counted
  // as a failed export, so the two add up to all 5000.
  EXPECT_EQ(after.dropped_queue_full + after.dropped_export_failed -
                (before.dropped_queue_full + before.dropped_export_failed),
            5000u);
}

TEST_F(ExporterTest, ACollectorThatNeverAnswersDoesNotHoldTheStop) {
  HttpSink sink(true);
  Options o = Exporting("otlphttp", sink.endpoint());
  o.queue_spans = 64;
  o.batch_spans = 16;
  // Set well above the 5 s checked below, so the test can pass only if shutdown_timeout cuts a
  // waiting request short. The exporter looks at the stop's bound about every 50 ms, through
  // Deadline::Next.
  o.export_timeout = 10s;
  o.shutdown_timeout = 300ms;
  ASSERT_FALSE(Install(o));
  const Stats before = GetStats();
  RecordMany(2000);
  const auto start = std::chrono::steady_clock::now();
  Shutdown();
  // An unbounded stop would wait out the export request's 10 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const Stats after = GetStats();
  // The sink takes requests but never answers, so no batch may count as exported even though its
  // bytes were sent.
  EXPECT_EQ(after.exported, before.exported);
  EXPECT_EQ(after.dropped_queue_full + after.dropped_export_failed -
                (before.dropped_queue_full + before.dropped_export_failed),
            2000u);
}

TEST_F(ExporterTest, BadSettingsAreRefusedWithTheirName) {
  // The batcher is refused by name before its endpoint is looked at. The text is compared whole,
  // so a change to the list of batchers has to be made here too.
  EXPECT_EQ(Install(Exporting("kafka", "x:1")).Text(),
            "setting Telemetry: Batcher \"kafka\" is not one of jaeger, zipkin, otlpgrpc, "
            "otlphttp, file");
  // Refused while the endpoint is parsed, so the test needs no network and no host of that name.
  EXPECT_NE(Install(Exporting("zipkin", "https://zipkin:9411")).Text().find("only http://"),
            std::string::npos);
  // Append mode creates a missing file but not a missing directory, so the open fails.
  EXPECT_NE(Install(Exporting("file", "/nonexistent-dir/spans.jsonl")).Text().find("cannot open"),
            std::string::npos);
  // Disabled, or no endpoint: nothing is exported and nothing is checked.
  Options off = Exporting("kafka", "x:1");
  // The same settings were refused at the top of this test, so success here shows that they were
  // not checked.
  off.disabled = true;
  EXPECT_FALSE(Install(off));
  EXPECT_FALSE(Recording());
}

}  // namespace
}  // namespace qel::trace
