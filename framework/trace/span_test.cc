/*
 * Checks the traceparent and hex helpers, the sampler and the three export encodings against
 * literal expected values. The encoding tests share one fixed pair of spans, a server span and its
 * client child, so OTLP JSON, OTLP protobuf and Zipkin JSON are all held to the same data.
 * Installed sampler options persist after a test, so both sampler tests finish by installing ratio
 * 1.0 again for whatever runs next.
 */
#include "framework/trace/span.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstring>
#include <string>

#include "framework/trace/exporter.h"
#include "framework/trace/tracer.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace qel::trace {
namespace {

namespace json = boost::json;

TEST(TraceparentTest, ParsesAValidHeader) {
  auto tp = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00abbad3b4a0df1b-01");
  ASSERT_TRUE(tp);
  EXPECT_EQ(Hex(tp->trace_id), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(Hex(tp->span_id), "00abbad3b4a0df1b");
  EXPECT_EQ(tp->flags, 1);
}

// Each entry breaks one rule and is otherwise well formed, except the first, so a failure points
// at the check that let it through. The "-0" entry has 54 characters, one under the minimum; the
// "-01-x" entry has 57, which only version 00 forbids. The uppercase entry would pass FromHex and
// is stopped by the lowercase check alone.
TEST(TraceparentTest, RefusesWhatW3cRefuses) {
  for (std::string_view bad : {
           "",
           "00-4bf92f3577b34da6a3ce929d0e0e4736-00abbad3b4a0df1b-0",     // short
           "00-4bf92f3577b34da6a3ce929d0e0e4736-00abbad3b4a0df1b-01-x",  // 00 has no more
           "ff-4bf92f3577b34da6a3ce929d0e0e4736-00abbad3b4a0df1b-01",    // version ff
           "00-00000000000000000000000000000000-00abbad3b4a0df1b-01",    // zero trace
           "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",    // zero parent
           "00-4BF92F3577B34DA6A3CE929D0E0E4736-00abbad3b4a0df1b-01",    // uppercase
           "00-4bf92f3577b34da6a3ce929d0e0e4736-00abbad3b4a0df1bx01",    // separator
           "00-4bf92f3577b34da6a3ce929d0e0e473g-00abbad3b4a0df1b-01",    // not hex
       }) {
    EXPECT_FALSE(ParseTraceparent(bad)) << bad;
  }
}

TEST(TraceparentTest, LaterVersionsKeepTheirFirstFields) {
  // Version 01 may go on after its 55th character because the next one is a dash; the tail
  // "-what-next" is ignored.
  auto tp = ParseTraceparent("01-4bf92f3577b34da6a3ce929d0e0e4736-00abbad3b4a0df1b-00-what-next");
  ASSERT_TRUE(tp);
  EXPECT_EQ(tp->flags, 0);
}

TEST(TraceparentTest, FormatsWhatItParses) {
  // Exactly the header's length with no room for a null, so the comparison below gives the size
  // explicitly.
  char out[55];
  FormatTraceparent("4bf92f3577b34da6a3ce929d0e0e4736", "00abbad3b4a0df1b", 1, out);
  EXPECT_EQ(std::string_view(out, 55), "00-4bf92f3577b34da6a3ce929d0e0e4736-00abbad3b4a0df1b-01");
}

TEST(IdsTest, HexAndTheContextKeepEveryDigit) {
  // 0x00 and 0x0f would lose digits if leading zeros were dropped, and 0xa0 and 0xff cover a low
  // zero and the highest value.
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x4b};
  char hex[10];
  ToHex(bytes, sizeof bytes, hex);
  EXPECT_EQ(std::string_view(hex, 10), "000fa0ff4b");
  uint8_t back[5];
  ASSERT_TRUE(FromHex(std::string_view(hex, 10), back, 5));
  EXPECT_EQ(std::memcmp(back, bytes, 5), 0);

  // W3C's sizes are kept inline; longer ids (no request makes them) too.
  const std::string trace(32, 'a'), span(16, 'b'), long_trace(40, 'c'), long_span(20, 'd');
  struct Case {
    std::string_view trace_id, span_id;
  };
  // The middle case is a trace that has no span yet, the state StartRoot leaves a context in.
  for (const Case& c : {Case{trace, span}, Case{trace, ""}, Case{long_trace, long_span}}) {
    const Context ctx = Context::Background().WithTrace(c.trace_id, c.span_id, 1, "k=v");
    // The getters are read from a copy, so the ids and the tracestate must survive copying for
    // both the short and the long sizes.
    const Context copy = ctx;
    EXPECT_EQ(copy.trace_id(), c.trace_id);
    EXPECT_EQ(copy.span_id(), c.span_id);
    EXPECT_EQ(copy.tracestate(), "k=v");
    EXPECT_TRUE(copy.sampled());
  }
}

TEST(SamplerTest, RatioIsTheShareOfNewTraces) {
  Options o;
  for (double ratio : {0.0, 0.25, 1.0}) {
    o.sampler = ratio;
    // Install gives back something that tests false on success, so a refused option set stops the
    // test here.
    ASSERT_FALSE(Install(o));
    int kept = 0;
    constexpr int kTraces = 20000;
    for (int i = 0; i < kTraces; ++i) kept += SampleNew(NewTraceId()) ? 1 : 0;
    // Ids are random, so the share is only close to the ratio. At 0.25 over 20000 traces the
    // standard deviation is about 0.003, which makes 0.02 more than six of them and a chance
    // failure very unlikely.
    EXPECT_NEAR(static_cast<double>(kept) / kTraces, ratio, 0.02) << ratio;
  }
  o.sampler = 1.0;
  ASSERT_FALSE(Install(o));
}

TEST(SamplerTest, StartRootMakesATraceWithoutASpan) {
  Options o;
  o.sampler = 1.0;
  ASSERT_FALSE(Install(o));
  Context ctx = StartRoot(Context::Background());
  // Context holds ids as hex text, so 16 bytes show as 32 characters.
  EXPECT_EQ(ctx.trace_id().size(), 32u);
  EXPECT_TRUE(ctx.span_id().empty());
  EXPECT_TRUE(ctx.sampled());
  o.sampler = 0;
  // The ratio is swapped between two StartRoot calls to show that the decision follows the options
  // installed at that moment.
  ASSERT_FALSE(Install(o));
  EXPECT_FALSE(StartRoot(Context::Background()).sampled());
  o.sampler = 1.0;
  ASSERT_FALSE(Install(o));
}

// A server span with a remote parent and a client span under it.
std::vector<Span> SampleSpans() {
  Span server;
  server.kind = SpanKind::kServer;
  FromHex("4bf92f3577b34da6a3ce929d0e0e4736", server.trace_id.data(), 16);
  FromHex("1111111111111111", server.span_id.data(), 8);
  FromHex("00abbad3b4a0df1b", server.parent_id.data(), 8);
  server.parent_remote = true;
  // The server span lasts 2 ms, and the client span below runs from 0.5 ms to 1.5 ms inside it.
  server.start_ns = 1700000000000000000;
  server.end_ns = 1700000000002000000;
  server.http_method = "GET";
  server.route.assign("/v1/nodes/:id");
  server.peer_address.assign("127.0.0.1");
  server.peer_port = 40000;
  server.http_status = 200;
  server.envelope_code = 200008;
  Span client;
  client.kind = SpanKind::kClient;
  client.trace_id = server.trace_id;
  FromHex("2222222222222222", client.span_id.data(), 8);
  // This link makes the client a child of the server span; parent_remote stays false because the
  // parent is local.
  client.parent_id = server.span_id;
  client.start_ns = 1700000000000500000;
  client.end_ns = 1700000000001500000;
  client.rpc_method.assign("/tovra.qel.cascading.CascadingModule/GetNode");
  client.rpc_target.assign("127.0.0.1:50051");
  client.grpc_code = 5;
  client.attempt = 1;
  client.status = StatusCode::kError;
  // The quotes make the JSON encoders escape the text, and the tests expect it back unchanged
  // after parsing.
  client.status_message.assign("node \"x\" not found");
  client.sent_ns = client.start_ns;
  // received_bytes keeps its default of -1, so the client span has a SENT event and no RECEIVED
  // one.
  client.sent_bytes = 12;
  return {server, client};
}

const Resource kResource{"svc-test"};

// The attribute `key` of an OTLP JSON attribute list, as its value object.
json::value OtlpAttr(const json::array& attrs, std::string_view key) {
  for (const json::value& a : attrs) {
    if (a.at("key").as_string() == key) return a.at("value");
  }
  // A missing key gives a JSON null, which fails the caller's comparison instead of throwing.
  return nullptr;
}

TEST(EncodeTest, OtlpJsonIsTheExportRequest) {
  const std::vector<Span> spans = SampleSpans();
  json::value doc = json::parse(EncodeOtlpJson(spans, kResource));
  const json::value& rs = doc.at("resourceSpans").at(0);
  EXPECT_EQ(OtlpAttr(rs.at("resource").at("attributes").as_array(), "service.name"),
            json::value({{"stringValue", "svc-test"}}));
  const json::array& out = rs.at("scopeSpans").at(0).at("spans").as_array();
  // Stops the test before out[0] and out[1] are read from a list of the wrong length.
  ASSERT_EQ(out.size(), 2u);
  const json::value& server = out[0];
  EXPECT_EQ(server.at("name"), "GET /v1/nodes/:id");
  // The SpanKind values are the OTLP numbers, so 2 is server and 3 is client.
  EXPECT_EQ(server.at("kind"), 2);
  EXPECT_EQ(server.at("traceId"), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(server.at("spanId"), "1111111111111111");
  EXPECT_EQ(server.at("parentSpanId"), "00abbad3b4a0df1b");
  // Protobuf's JSON mapping writes 64-bit integers as strings, since many readers would round them
  // as doubles. The same goes for each intValue below.
  EXPECT_EQ(server.at("startTimeUnixNano"), "1700000000000000000");
  // In OTLP, bit 8 (0x100) says it is known whether the parent is remote and bit 9 (0x200) says
  // that it is; parent_remote sets both here.
  EXPECT_EQ(server.at("flags"), 0x300);
  const json::array& sa = server.at("attributes").as_array();
  EXPECT_EQ(OtlpAttr(sa, "http.route"), json::value({{"stringValue", "/v1/nodes/:id"}}));
  EXPECT_EQ(OtlpAttr(sa, "http.request.method"), json::value({{"stringValue", "GET"}}));
  EXPECT_EQ(OtlpAttr(sa, "http.response.status_code"), json::value({{"intValue", "200"}}));
  EXPECT_EQ(OtlpAttr(sa, "network.peer.address"), json::value({{"stringValue", "127.0.0.1"}}));
  EXPECT_EQ(OtlpAttr(sa, "network.peer.port"), json::value({{"intValue", "40000"}}));
  EXPECT_EQ(OtlpAttr(sa, "envelope.code"), json::value({{"intValue", "200008"}}));
  const json::value& client = out[1];
  // The leading slash of rpc_method is gone from the name, and the remaining slash splits it into
  // rpc.service and rpc.method.
  EXPECT_EQ(client.at("name"), "tovra.qel.cascading.CascadingModule/GetNode");
  EXPECT_EQ(client.at("kind"), 3);
  EXPECT_EQ(client.at("parentSpanId"), "1111111111111111");
  const json::array& ca = client.at("attributes").as_array();
  EXPECT_EQ(OtlpAttr(ca, "rpc.service"),
            json::value({{"stringValue", "tovra.qel.cascading.CascadingModule"}}));
  EXPECT_EQ(OtlpAttr(ca, "rpc.method"), json::value({{"stringValue", "GetNode"}}));
  EXPECT_EQ(OtlpAttr(ca, "rpc.grpc.status_code"), json::value({{"intValue", "5"}}));
  EXPECT_EQ(OtlpAttr(ca, "rpc.attempt"), json::value({{"intValue", "1"}}));
  EXPECT_EQ(client.at("status"), json::value({{"code", 2}, {"message", "node \"x\" not found"}}));
  const json::array& events = client.at("events").as_array();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(OtlpAttr(events[0].at("attributes").as_array(), "message.type"),
            json::value({{"stringValue", "SENT"}}));
  EXPECT_EQ(OtlpAttr(events[0].at("attributes").as_array(), "message.uncompressed_size"),
            json::value({{"intValue", "12"}}));
}

TEST(EncodeTest, OtlpProtoCarriesTheSameSpans) {
  const std::vector<Span> spans = SampleSpans();
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  FillOtlpRequest(spans, kResource, &req);
  // Through the wire form and back, as a collector reads it.
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest read;
  ASSERT_TRUE(read.ParseFromString(req.SerializeAsString()));
  const auto& out = read.resource_spans(0).scope_spans(0).spans();
  ASSERT_EQ(out.size(), 2);
  // Protobuf carries ids as raw bytes, so parent and span id compare directly without hex.
  EXPECT_EQ(out[1].parent_span_id(), out[0].span_id());
  EXPECT_EQ(out[1].name(), "tovra.qel.cascading.CascadingModule/GetNode");
  EXPECT_EQ(out[0].kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(out[1].status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
}

TEST(EncodeTest, ZipkinJsonIsAListOfV2Spans) {
  json::value doc = json::parse(EncodeZipkinJson(SampleSpans(), kResource));
  const json::array& out = doc.as_array();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].at("kind"), "SERVER");
  EXPECT_EQ(out[0].at("traceId"), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(out[0].at("parentId"), "00abbad3b4a0df1b");
  // Zipkin counts in microseconds: the start is the nanosecond value divided by 1000, and 2000000
  // ns becomes a duration of 2000.
  EXPECT_EQ(out[0].at("timestamp"), 1700000000000000);
  EXPECT_EQ(out[0].at("duration"), 2000);
  EXPECT_EQ(out[0].at("localEndpoint").at("serviceName"), "svc-test");
  EXPECT_EQ(out[0].at("remoteEndpoint").at("ipv4"), "127.0.0.1");
  EXPECT_EQ(out[0].at("tags").at("http.route"), "/v1/nodes/:id");
  // Zipkin tag values are strings, so the integer 200008 arrives as text.
  EXPECT_EQ(out[0].at("tags").at("envelope.code"), "200008");
  EXPECT_EQ(out[1].at("kind"), "CLIENT");
  EXPECT_EQ(out[1].at("id"), "2222222222222222");
  EXPECT_EQ(out[1].at("parentId"), "1111111111111111");
  // The error tag carries the status message, since Zipkin spans have no status field of their
  // own.
  EXPECT_EQ(out[1].at("tags").at("error"), "node \"x\" not found");
  // The single annotation is the SENT event.
  EXPECT_EQ(out[1].at("annotations").as_array().size(), 1u);
}

}  // namespace
}  // namespace qel::trace
