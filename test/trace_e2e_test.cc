// One trace across the service and the dev backend: the caller's traceparent
// continues in the service's server span, its backend call's client span and
// the traceparent the backend receives; the ping's calls are roots of their
// own; TraceIgnorePaths and the sampler decide what is kept. The service
// exports with the `file` batcher, read back with Boost.JSON once the stop
// has flushed it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e_harness.h"

namespace qel::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kCaller = "00f067aa0ba902b7";
constexpr std::string_view kUnsampledTrace = "5cf92f3577b34da6a3ce929d0e0e4737";

// Every span of the file batcher's lines.
std::vector<json::value> ReadSpans(const std::string& path) {
  std::vector<json::value> spans;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    json::value batch = json::parse(line);
    for (const json::value& rs : batch.at("resourceSpans").as_array()) {
      for (const json::value& ss : rs.at("scopeSpans").as_array()) {
        for (const json::value& s : ss.at("spans").as_array()) spans.push_back(s);
      }
    }
  }
  return spans;
}

json::value Attr(const json::value& span, std::string_view key) {
  for (const json::value& a : span.at("attributes").as_array()) {
    if (a.at("key").as_string() == key) return a.at("value");
  }
  return nullptr;
}

std::string Text(const json::value& v) { return std::string(v.as_string()); }

// The backend's record of `method`'s last call.
json::value LastCall(const Stack& stack, std::string_view method) {
  auto calls = stack.BackendCalls();
  EXPECT_FALSE(calls.error) << calls.error.Text();
  if (calls.error || !calls.value.as_object().contains(method)) return nullptr;
  return calls.value.at(method);
}

TEST(TraceE2eTest, ATraceCrossesTheServiceIntoTheBackend) {
  StackOptions options;
  options.ping_interval = "300ms";
  options.extra_config =
      "Telemetry:\n  Name: bff-under-test\n  Batcher: file\n  Endpoint: spans.jsonl\n"
      "TraceIgnorePaths:\n  - /v2/node/parent/info\n";
  auto started = Stack::Start(options);
  ASSERT_FALSE(started.error) << started.error.Text();
  Stack& stack = *started.value;

  // A sampled caller: its trace goes on.
  const std::string traceparent = "00-" + std::string(kTrace) + "-" + std::string(kCaller) + "-01";
  auto res = stack.Get("/v1/nodes/current?details_required=true",
                       {{"traceparent", traceparent}, {"tracestate", "vendor=opaque"}});
  ASSERT_FALSE(res.error) << res.error.Text();
  ASSERT_EQ(res.value.status, 200u);
  json::value call = LastCall(stack, "GetCurrentNode");
  ASSERT_FALSE(call.is_null());
  const std::string sent = Text(call.at("last_traceparent"));
  ASSERT_EQ(sent.size(), 55u) << sent;
  EXPECT_EQ(sent.substr(0, 36), "00-" + std::string(kTrace) + "-");
  EXPECT_EQ(sent.substr(52), "-01");
  const std::string client_span_id = sent.substr(36, 16);
  EXPECT_NE(client_span_id, kCaller);

  // A caller that did not sample: the backend learns so, nothing is kept.
  ASSERT_FALSE(stack.ClearBackendCalls());
  res = stack.Get(
      "/v1/nodes/current?details_required=true",
      {{"traceparent", "00-" + std::string(kUnsampledTrace) + "-" + std::string(kCaller) + "-00"}});
  ASSERT_FALSE(res.error) << res.error.Text();
  call = LastCall(stack, "GetCurrentNode");
  ASSERT_FALSE(call.is_null());
  EXPECT_EQ(Text(call.at("last_traceparent")).substr(0, 36),
            "00-" + std::string(kUnsampledTrace) + "-");
  EXPECT_EQ(Text(call.at("last_traceparent")).substr(52), "-00");

  // An ignored path: no trace at all, none passed on.
  ASSERT_FALSE(stack.ClearBackendCalls());
  res = stack.Get("/v2/node/parent/info", {{"traceparent", traceparent}});
  ASSERT_FALSE(res.error) << res.error.Text();
  auto calls = stack.BackendCalls();
  ASSERT_FALSE(calls.error);
  ASSERT_FALSE(calls.value.as_object().empty());
  for (const auto& [method, entry] : calls.value.as_object()) {
    EXPECT_EQ(Text(entry.at("last_traceparent")), "") << method;
  }

  // The service's access line and the backend's call line carry the same
  // trace id.
  EXPECT_NE(
      stack.ServiceLogWith("trace=" + std::string(kTrace)).find("trace=" + std::string(kTrace)),
      std::string::npos);
  EXPECT_NE(stack.BackendLog().find("trace=" + std::string(kTrace)), std::string::npos)
      << stack.BackendLog();

  // Long enough for a few pings.
  std::this_thread::sleep_for(1s);
  // The stop flushes the spans.
  stack.Stop();
  const std::vector<json::value> spans = ReadSpans((stack.dir() / "spans.jsonl").string());
  ASSERT_FALSE(spans.empty()) << stack.ServiceLog();

  const json::value* server = nullptr;
  const json::value* client = nullptr;
  int pings = 0;
  for (const json::value& s : spans) {
    const std::string name = Text(s.at("name"));
    EXPECT_NE(Text(s.at("traceId")), kUnsampledTrace) << name;
    EXPECT_EQ(name.find("/v2/node/parent/info"), std::string::npos);
    if (name == "tovra.qel.cascading.CascadingModule/Ping") {
      ++pings;
      // Roots of traces of their own.
      EXPECT_FALSE(s.as_object().contains("parentSpanId"));
      EXPECT_NE(Text(s.at("traceId")), kTrace);
      continue;
    }
    if (Text(s.at("traceId")) != kTrace) continue;
    if (name == "GET /v1/nodes/current") server = &s;
    if (name == "tovra.qel.cascading.CascadingModule/GetCurrentNode") client = &s;
  }
  EXPECT_GE(pings, 1);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  // The server span continues the caller's span ...
  EXPECT_EQ(server->at("kind"), 2);
  EXPECT_EQ(Text(server->at("parentSpanId")), kCaller);
  EXPECT_EQ(Attr(*server, "http.route"), json::value({{"stringValue", "/v1/nodes/current"}}));
  EXPECT_EQ(Attr(*server, "http.request.method"), json::value({{"stringValue", "GET"}}));
  EXPECT_EQ(Attr(*server, "http.response.status_code"), json::value({{"intValue", "200"}}));
  EXPECT_EQ(Attr(*server, "envelope.code"), json::value({{"intValue", "0"}}));
  EXPECT_EQ(Attr(*server, "network.peer.address"), json::value({{"stringValue", "127.0.0.1"}}));
  // ... the client span is its child, and the backend got the client span's
  // own context.
  EXPECT_EQ(client->at("kind"), 3);
  EXPECT_EQ(client->at("parentSpanId"), server->at("spanId"));
  EXPECT_EQ(Text(client->at("spanId")), client_span_id);
  EXPECT_EQ(Attr(*client, "rpc.grpc.status_code"), json::value({{"intValue", "0"}}));
  EXPECT_EQ(Attr(*client, "rpc.attempt"), json::value({{"intValue", "0"}}));
  EXPECT_EQ(client->at("events").as_array().size(), 2u);
  // The server span's id is the span id of the request's log lines.
  EXPECT_NE(stack.ServiceLog().find("span=" + Text(server->at("spanId"))), std::string::npos);
  // The service is named by Telemetry.Name.
  std::ifstream in(stack.dir() / "spans.jsonl");
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find("\"bff-under-test\""), std::string::npos);
}

TEST(TraceE2eTest, ASamplerOfZeroKeepsNoNewTraceButPassesTheDecisionOn) {
  StackOptions options;
  options.extra_config = "Telemetry:\n  Batcher: file\n  Endpoint: spans.jsonl\n  Sampler: 0\n";
  auto started = Stack::Start(options);
  ASSERT_FALSE(started.error) << started.error.Text();
  Stack& stack = *started.value;
  auto res = stack.Get("/v1/nodes/current?details_required=true");
  ASSERT_FALSE(res.error) << res.error.Text();
  json::value call = LastCall(stack, "GetCurrentNode");
  ASSERT_FALSE(call.is_null());
  EXPECT_EQ(Text(call.at("last_traceparent")).substr(52), "-00");
  // A sampled caller is kept all the same.
  res = stack.Get(
      "/v1/nodes/current?details_required=true",
      {{"traceparent", "00-" + std::string(kTrace) + "-" + std::string(kCaller) + "-01"}});
  ASSERT_FALSE(res.error) << res.error.Text();
  stack.Stop();
  const std::vector<json::value> spans = ReadSpans((stack.dir() / "spans.jsonl").string());
  ASSERT_EQ(spans.size(), 2u) << stack.ServiceLog();
  for (const json::value& s : spans) EXPECT_EQ(Text(s.at("traceId")), kTrace);
}

}  // namespace
}  // namespace qel::e2e
