// The Trace unit alone: the trace context it gives a request, and the server
// span it records, read back from the `file` exporter with Boost.JSON.
#include "framework/rest/middleware/trace.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace qel::rest {
namespace {

namespace json = boost::json;

constexpr std::string_view kHeader = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Each test exports to a file of its own: SetUp installs the exporter, Run sends a request through
// the unit, and Spans uninstalls the exporter before reading the file. A test that wants more
// spans recorded after Spans must call Export again.
class TraceMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One file per test and process: ctest runs this program's tests side by side.
    path_ = ::testing::TempDir() + "trace_middleware_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(::getpid()) + ".jsonl";
    // A file left by an earlier process with the same pid would otherwise add its spans to this
    // test's.
    std::filesystem::remove(path_);
    Export(1.0);
  }
  void TearDown() override { ASSERT_FALSE(trace::Install(trace::Options{})); }

  void Export(double sampler) {
    trace::Options o;
    o.service_name = "unit";
    o.batcher = "file";
    o.endpoint = path_;
    o.sampler = sampler;
    ASSERT_FALSE(trace::Install(o));
  }

  // Every span written so far (the export thread is stopped to flush).
  std::vector<json::value> Spans() {
    EXPECT_FALSE(trace::Install(trace::Options{}));
    std::vector<json::value> spans;
    std::ifstream in(path_);
    std::string line;
    // Each line is one exported batch, a JSON document of its own that may hold several spans.
    while (std::getline(in, line)) {
      json::value batch = json::parse(line);
      for (const json::value& s :
           batch.at("resourceSpans").at(0).at("scopeSpans").at(0).at("spans").as_array()) {
        spans.push_back(s);
      }
    }
    return spans;
  }

  // Runs a request for `path` with `headers` through the unit's Enter, then
  // answers it with `body` and runs Written, unless `answer` is false.
  std::string Run(std::string_view path, std::vector<std::pair<std::string, std::string>> headers,
                  Context* ctx_out = nullptr, bool answer = true,
                  std::string body = R"({"code":200008,"message":"x"})") {
    TraceMiddleware unit({"/healthz"});
    HttpRequest req{http::verb::get, std::string(path), 11};
    for (const auto& [name, value] : headers) req.set(name, value);
    // Declared after req, so it is destroyed first, while the request it points to still exists.
    // With `answer` false, that destruction is what ends the span.
    auto call = std::make_unique<Call>();
    call->request = &req;
    call->path = path;
    call->remote_text = "127.0.0.1:40000";
    EXPECT_TRUE(unit.Enter(*call));
    // Taken before the call is destroyed at the end of Run, so the test can look at the context
    // afterwards.
    if (ctx_out != nullptr) *ctx_out = call->ctx;
    call->route = &route_;
    if (answer) {
      call->response = HttpResponse{http::status::ok, 11};
      call->response.body() = std::move(body);
      unit.Written(*call);
    }
    return std::string(call->ctx.span_id());
  }

  std::string path_;
  RouteInfo route_{nullptr, nullptr, "/v1/nodes/:node_id"};
};

// Gives JSON null for an absent key, so a test can tell a missing attribute from one with a value.
json::value Attr(const json::value& span, std::string_view key) {
  for (const json::value& a : span.at("attributes").as_array()) {
    if (a.at("key").as_string() == key) return a.at("value");
  }
  return nullptr;
}

TEST_F(TraceMiddlewareTest, ASampledCallerIsContinued) {
  Context ctx;
  const std::string span_id =
      Run("/v1/nodes/x", {{"traceparent", std::string(kHeader)}, {"tracestate", "a=1"}}, &ctx);
  EXPECT_EQ(ctx.trace_id(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(span_id.size(), 16u);
  // The caller's span id becomes the parent, never the id of the request's own span.
  EXPECT_NE(span_id, "00f067aa0ba902b7");
  EXPECT_TRUE(ctx.sampled());
  EXPECT_EQ(ctx.tracestate(), "a=1");
  auto spans = Spans();
  ASSERT_EQ(spans.size(), 1u);
  const json::value& s = spans[0];
  EXPECT_EQ(s.at("name"), "GET /v1/nodes/:node_id");
  // 2 is the server kind in OTLP.
  EXPECT_EQ(s.at("kind"), 2);
  EXPECT_EQ(s.at("traceId"), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(s.at("spanId").as_string(), span_id);
  EXPECT_EQ(s.at("parentSpanId"), "00f067aa0ba902b7");
  // OTLP's JSON form writes 64-bit integers as strings, hence "200" and not 200.
  EXPECT_EQ(Attr(s, "http.response.status_code"), json::value({{"intValue", "200"}}));
  EXPECT_EQ(Attr(s, "network.peer.address"), json::value({{"stringValue", "127.0.0.1"}}));
  EXPECT_EQ(Attr(s, "network.peer.port"), json::value({{"intValue", "40000"}}));
  EXPECT_EQ(Attr(s, "envelope.code"), json::value({{"intValue", "200008"}}));
  EXPECT_EQ(s.at("status"), json::object());
}

TEST_F(TraceMiddlewareTest, AnUnsampledCallerKeepsItsTraceButNoSpan) {
  Context ctx;
  std::string header(kHeader);
  // Turns the flags from 01 to 00, which clears the sampled bit and leaves both ids valid.
  header.back() = '0';
  Run("/v1/nodes/x", {{"traceparent", header}}, &ctx);
  EXPECT_EQ(ctx.trace_id(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_FALSE(ctx.sampled());
  EXPECT_TRUE(Spans().empty());
}

TEST_F(TraceMiddlewareTest, AnInvalidHeaderStartsATraceTheSamplerDecides) {
  Context ctx;
  // The tracestate belongs to the traceparent, so it must be dropped along with the invalid
  // header.
  Run("/v1/nodes/x", {{"traceparent", "00-xyz"}, {"tracestate", "a=1"}}, &ctx);
  EXPECT_EQ(ctx.trace_id().size(), 32u);
  EXPECT_TRUE(ctx.sampled());
  EXPECT_EQ(ctx.tracestate(), "");
  auto spans = Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_FALSE(spans[0].as_object().contains("parentSpanId"));

  // Spans has stopped the exporter, so it is installed again on the same file, now with a sampler
  // that takes no new trace. The first span stays in the file, so a count still at 1 shows that
  // the second request added none.
  Export(0);
  Run("/v1/nodes/x", {}, &ctx);
  EXPECT_EQ(ctx.trace_id().size(), 32u);
  EXPECT_FALSE(ctx.sampled());
  EXPECT_EQ(Spans().size(), 1u);
}

TEST_F(TraceMiddlewareTest, IgnoredPathsGetNoTrace) {
  Context ctx;
  // The header asks for sampling, which shows that the ignore list wins over the caller's
  // decision.
  Run("/healthz", {{"traceparent", std::string(kHeader)}}, &ctx);
  EXPECT_TRUE(ctx.trace_id().empty());
  EXPECT_TRUE(Spans().empty());
}

TEST_F(TraceMiddlewareTest, ARequestEndedWithoutAnAnswerStillEndsItsSpan) {
  // Written is skipped here, so the span ends only when Run destroys the call; status code 2 is
  // OTLP's error.
  Run("/v1/nodes/x", {{"traceparent", std::string(kHeader)}}, nullptr, false);
  auto spans = Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].at("status").at("code"), 2);
  EXPECT_EQ(spans[0].at("status").at("message"), "no answer was written");
}

TEST_F(TraceMiddlewareTest, AnswersThatAreNoEnvelopeHaveNoCode) {
  // The body is not a JSON envelope, so there is no code to read and the attribute must be left
  // out, not set to zero.
  Run("/v1/nodes/x", {{"traceparent", std::string(kHeader)}}, nullptr, true, "404 page not found");
  auto spans = Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_TRUE(Attr(spans[0], "envelope.code").is_null());
}

}  // namespace
}  // namespace qel::rest
