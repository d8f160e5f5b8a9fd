// The encodings of a batch of spans: OTLP JSON and protobuf, Zipkin v2 JSON
// and the jaeger.thrift Batch in Thrift's binary protocol.
#include <fmt/format.h>

#include <cstring>
#include <iterator>

#include "framework/text/quote.h"
#include "framework/trace/exporter.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace qel::trace {
namespace {

// Names the instrumentation scope in OTLP and the telemetry.sdk.name of OTLP and Jaeger. It is
// written into JSON unescaped in one place, so it must need no escaping.
constexpr std::string_view kScopeName = "qel-bff-api";
constexpr std::string_view kEventName = "message";

// The kLog style leaves '<', '>' and '&' as they are, since this JSON does not go into a page.
void AppendJson(std::string& out, std::string_view s) {
  text::AppendJsonString(out, s, text::JsonStyle::kLog);
}

// Writes N bytes as 2N hex digits in quotes, so 8 bytes give 16 digits; hex digits need no
// escaping.
template <size_t N>
void AppendHexJson(std::string& out, const std::array<uint8_t, N>& id) {
  char hex[2 * N];
  ToHex(id.data(), N, hex);
  out.push_back('"');
  out.append(hex, 2 * N);
  out.push_back('"');
}

// The first byte ends up highest: six zero bytes followed by 01 02 give 0x0102, which is 258.
uint64_t BigEndian64(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

// --- OTLP JSON ---

void AppendOtlpAttribute(std::string& out, const Attribute& a) {
  out.append("{\"key\":");
  AppendJson(out, a.key);
  out.append(",\"value\":{");
  switch (a.type) {
    case Attribute::Type::kString:
      out.append("\"stringValue\":");
      AppendJson(out, a.str);
      break;
    case Attribute::Type::kInt:
      // JSON for protobuf carries 64-bit integers as strings, because a reader that uses doubles
      // loses precision above 2^53.
      fmt::format_to(std::back_inserter(out), "\"intValue\":\"{}\"", a.num);
      break;
    case Attribute::Type::kBool:
      // Booleans travel in `num`, where any value but 0 is true.
      out.append("\"boolValue\":").append(a.num != 0 ? "true" : "false");
      break;
  }
  out.append("}}");
}

void AppendOtlpResource(std::string& out, const Resource& resource) {
  out.append("{\"attributes\":[");
  AppendOtlpAttribute(out, {"service.name", Attribute::Type::kString, resource.service_name, 0});
  out.push_back(',');
  AppendOtlpAttribute(out, {"telemetry.sdk.language", Attribute::Type::kString, "cpp", 0});
  out.push_back(',');
  AppendOtlpAttribute(out, {"telemetry.sdk.name", Attribute::Type::kString, kScopeName, 0});
  out.append("]}");
}

// OTLP's span flags: bit 8 says whether the parent is remote is known, bit 9
// that it is.
uint32_t OtlpFlags(const Span& s) { return 0x100u | (s.parent_remote ? 0x200u : 0u); }

void AppendOtlpSpan(std::string& out, const Span& s) {
  // `it` appends to the same string as `out`, so both can be used in turn and the text stays in
  // order.
  auto it = std::back_inserter(out);
  out.append("{\"traceId\":");
  AppendHexJson(out, s.trace_id);
  out.append(",\"spanId\":");
  AppendHexJson(out, s.span_id);
  // A span without a parent leaves the field out instead of sending an empty id.
  if (s.has_parent()) {
    out.append(",\"parentSpanId\":");
    AppendHexJson(out, s.parent_id);
  }
  // Gives 256 normally and 768 (0x100 | 0x200) when the parent is remote.
  fmt::format_to(it, ",\"flags\":{},\"name\":", OtlpFlags(s));
  AppendJson(out, s.Name());
  // The kind goes out as its enum number, so SpanKind's values have to agree with OTLP's. The
  // times are quoted because they are 64-bit.
  fmt::format_to(it, ",\"kind\":{},\"startTimeUnixNano\":\"{}\",\"endTimeUnixNano\":\"{}\"",
                 static_cast<int>(s.kind), s.start_ns, s.end_ns);
  out.append(",\"attributes\":[");
  // Commas go before every element but the first; the flag is set again for the events.
  bool first = true;
  ForEachAttribute(s, [&](const Attribute& a) {
    if (!first) out.push_back(',');
    first = false;
    AppendOtlpAttribute(out, a);
  });
  out.append("],\"events\":[");
  first = true;
  ForEachEvent(s, [&](const Event& e) {
    if (!first) out.push_back(',');
    first = false;
    // A doubled brace in the format text writes a single one.
    fmt::format_to(it, "{{\"timeUnixNano\":\"{}\",\"name\":\"{}\",\"attributes\":[", e.time_ns,
                   kEventName);
    AppendOtlpAttribute(out, {"message.type", Attribute::Type::kString, e.type, 0});
    out.push_back(',');
    AppendOtlpAttribute(out, {"message.id", Attribute::Type::kInt, {}, 1});
    out.push_back(',');
    AppendOtlpAttribute(out, {"message.uncompressed_size", Attribute::Type::kInt, {}, e.bytes});
    out.append("]}");
  });
  out.append("],\"status\":{");
  // An unset status is written as an empty object.
  if (s.status != StatusCode::kUnset) {
    fmt::format_to(it, "\"code\":{}", static_cast<int>(s.status));
    if (!s.status_message.empty()) {
      out.append(",\"message\":");
      AppendJson(out, s.status_message.view());
    }
  }
  // The first brace closes the status, the second the span.
  out.append("}}");
}

// --- Zipkin v2 ---

void AppendZipkinSpan(std::string& out, const Span& s, const Resource& resource) {
  auto it = std::back_inserter(out);
  out.append("{\"traceId\":");
  AppendHexJson(out, s.trace_id);
  out.append(",\"id\":");
  AppendHexJson(out, s.span_id);
  if (s.has_parent()) {
    out.append(",\"parentId\":");
    AppendHexJson(out, s.parent_id);
  }
  out.append(",\"name\":");
  AppendJson(out, s.Name());
  // Other kinds are written without the field; Zipkin has no name for an internal span.
  out.append(s.kind == SpanKind::kServer   ? ",\"kind\":\"SERVER\""
             : s.kind == SpanKind::kClient ? ",\"kind\":\"CLIENT\""
                                           : "");
  // Microseconds; Zipkin takes no span shorter than one.
  const int64_t start_us = s.start_ns / 1000;
  // Division drops the fraction: 2500 ns become 2, while 400 ns become 0 and are raised to 1.
  fmt::format_to(it, ",\"timestamp\":{},\"duration\":{}", start_us,
                 std::max<int64_t>(1, (s.end_ns - s.start_ns) / 1000));
  out.append(",\"localEndpoint\":{\"serviceName\":");
  AppendJson(out, resource.service_name);
  out.push_back('}');
  if (s.kind == SpanKind::kServer && !s.peer_address.empty()) {
    const bool v6 = s.peer_address.view().find(':') != std::string_view::npos;
    out.append(v6 ? ",\"remoteEndpoint\":{\"ipv6\":" : ",\"remoteEndpoint\":{\"ipv4\":");
    AppendJson(out, s.peer_address.view());
    fmt::format_to(it, ",\"port\":{}}}", s.peer_port);
  }
  out.append(",\"tags\":{");
  bool first = true;
  // Zipkin tags map strings to strings, so the other types are turned into text first: the number
  // 200 becomes "200".
  auto tag = [&](std::string_view key, std::string_view value) {
    if (!first) out.push_back(',');
    first = false;
    AppendJson(out, key);
    out.push_back(':');
    AppendJson(out, value);
  };
  ForEachAttribute(s, [&](const Attribute& a) {
    if (a.type == Attribute::Type::kString) {
      tag(a.key, a.str);
    } else if (a.type == Attribute::Type::kBool) {
      tag(a.key, a.num != 0 ? "true" : "false");
    } else {
      // The formatted temporary lives until `tag` returns, which is long enough for the view it is
      // passed as.
      tag(a.key, fmt::format("{}", a.num));
    }
  });
  if (s.status == StatusCode::kError) {
    tag("otel.status_code", "ERROR");
    // Zipkin marks a span as failed by the presence of this tag, so a missing message still needs
    // some value.
    tag("error", s.status_message.empty() ? std::string_view("true") : s.status_message.view());
  }
  out.append("},\"annotations\":[");
  first = true;
  ForEachEvent(s, [&](const Event& e) {
    if (!first) out.push_back(',');
    first = false;
    // An annotation has just a time and a text, so type and size are folded into one string.
    // `e.type` goes in without JSON escaping and so must hold no quote, backslash or control
    // character.
    fmt::format_to(it,
                   "{{\"timestamp\":{},\"value\":\"message message.type={} "
                   "message.uncompressed_size={}\"}}",
                   e.time_ns / 1000, e.type, e.bytes);
  });
  out.append("]}");
}

// --- Thrift binary protocol ---

class ThriftWriter {
 public:
  // Type codes of the binary protocol, sent as one byte each; the numbers are part of the wire
  // format.
  enum Type : uint8_t {
    kStop = 0,
    kBool = 2,
    kDouble = 4,
    kI32 = 8,
    kI64 = 10,
    kString = 11,
    kStruct = 12,
    kList = 15,
  };

  // A field header is the type byte and a two-byte id: Field(kI32, 7) writes 08 00 07.
  void Field(Type type, int16_t id) {
    out_.push_back(static_cast<char>(type));
    Int(static_cast<uint16_t>(id), 2);
  }
  // Ends a struct. The writer keeps no record of nesting, so the caller must write one Stop for
  // each struct it begins, list elements included.
  void Stop() { out_.push_back(static_cast<char>(kStop)); }
  void I32(int32_t v) { Int(static_cast<uint32_t>(v), 4); }
  void I64(int64_t v) { Int(static_cast<uint64_t>(v), 8); }
  void Bool(bool v) { out_.push_back(v ? 1 : 0); }
  void String(std::string_view s) {
    // The prefix counts bytes, not characters.
    I32(static_cast<int32_t>(s.size()));
    out_.append(s);
  }
  // Writes only the header; the caller must follow it with exactly `n` elements, which carry no
  // field headers of their own.
  void List(Type element, size_t n) {
    out_.push_back(static_cast<char>(element));
    I32(static_cast<int32_t>(n));
  }
  // Moves the buffer out, so this has to be the last call on the writer.
  std::string Take() { return std::move(out_); }

 private:
  void Int(uint64_t v, int bytes) {
    // Highest byte first: 258 in four bytes is 00 00 01 02. The cast keeps the low byte of each
    // shift.
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  std::string out_;
};

// jaeger.thrift's TagType.
enum JaegerTagType : int32_t { kTagString = 0, kTagBool = 2, kTagLong = 3 };

// A Tag struct: key, vType and the one value field of its type.
void WriteJaegerTag(ThriftWriter& w, const Attribute& a) {
  w.Field(ThriftWriter::kString, 1);
  w.String(a.key);
  w.Field(ThriftWriter::kI32, 2);
  // The vType written here and the id of the value field after it must agree: 3 holds a string, 5
  // a bool, 6 a 64-bit integer.
  switch (a.type) {
    case Attribute::Type::kString:
      w.I32(kTagString);
      w.Field(ThriftWriter::kString, 3);
      w.String(a.str);
      break;
    case Attribute::Type::kBool:
      w.I32(kTagBool);
      w.Field(ThriftWriter::kBool, 5);
      w.Bool(a.num != 0);
      break;
    case Attribute::Type::kInt:
      w.I32(kTagLong);
      w.Field(ThriftWriter::kI64, 6);
      w.I64(a.num);
      break;
  }
  w.Stop();
}

void WriteJaegerSpan(ThriftWriter& w, const Span& s) {
  w.Field(ThriftWriter::kI64, 1);
  // Jaeger splits the trace id into two integers and wants the low half first, so the last eight
  // bytes precede the first eight.
  w.I64(static_cast<int64_t>(BigEndian64(s.trace_id.data() + 8)));
  w.Field(ThriftWriter::kI64, 2);
  w.I64(static_cast<int64_t>(BigEndian64(s.trace_id.data())));
  w.Field(ThriftWriter::kI64, 3);
  w.I64(static_cast<int64_t>(BigEndian64(s.span_id.data())));
  w.Field(ThriftWriter::kI64, 4);
  // jaeger.thrift requires the parent id, so it is written without asking has_parent().
  w.I64(static_cast<int64_t>(BigEndian64(s.parent_id.data())));
  w.Field(ThriftWriter::kString, 5);
  w.String(s.Name());
  // Sampled.
  w.Field(ThriftWriter::kI32, 7);
  w.I32(1);
  w.Field(ThriftWriter::kI64, 8);
  w.I64(s.start_ns / 1000);
  w.Field(ThriftWriter::kI64, 9);
  // Truncated with no minimum, unlike the Zipkin duration: 400 ns give 0.
  w.I64((s.end_ns - s.start_ns) / 1000);

  // Gathered before writing, because the list header needs the count and the error tags vary in
  // number.
  std::vector<Attribute> tags;
  tags.reserve(12);
  using T = Attribute::Type;
  // A Jaeger span has no field for its kind; a tag carries it.
  tags.push_back({"span.kind", T::kString,
                  s.kind == SpanKind::kServer   ? "server"
                  : s.kind == SpanKind::kClient ? "client"
                                                : "internal",
                  0});
  ForEachAttribute(s, [&](const Attribute& a) { tags.push_back(a); });
  if (s.status == StatusCode::kError) {
    tags.push_back({"otel.status_code", T::kString, "ERROR", 0});
    tags.push_back({"error", T::kBool, {}, 1});
    // Only a status with a message gets a description, so a failed span adds two or three tags.
    if (!s.status_message.empty()) {
      tags.push_back({"otel.status_description", T::kString, s.status_message.view(), 0});
    }
  }
  w.Field(ThriftWriter::kList, 10);
  w.List(ThriftWriter::kStruct, tags.size());
  for (const Attribute& a : tags) WriteJaegerTag(w, a);

  // The count must precede the elements, so the events are walked twice; both walks have to see
  // the same ones.
  size_t events = 0;
  ForEachEvent(s, [&](const Event&) { ++events; });
  // The list of logs is optional in jaeger.thrift and is left out when there are no events.
  if (events > 0) {
    w.Field(ThriftWriter::kList, 11);
    w.List(ThriftWriter::kStruct, events);
    ForEachEvent(s, [&](const Event& e) {
      w.Field(ThriftWriter::kI64, 1);
      w.I64(e.time_ns / 1000);
      w.Field(ThriftWriter::kList, 2);
      // Must equal the number of tags written below, or the reader loses its place in the stream.
      w.List(ThriftWriter::kStruct, 4);
      WriteJaegerTag(w, {"event", T::kString, kEventName, 0});
      WriteJaegerTag(w, {"message.type", T::kString, e.type, 0});
      WriteJaegerTag(w, {"message.id", T::kInt, {}, 1});
      WriteJaegerTag(w, {"message.uncompressed_size", T::kInt, {}, e.bytes});
      // Ends this one log entry; the Stop after the loop ends the span.
      w.Stop();
    });
  }
  w.Stop();
}

// --- OTLP protobuf ---

namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;

// The setter also selects which kind of value the message holds, so a false or a 0 is still sent
// as a value.
void SetAttribute(otlp_common::KeyValue* kv, const Attribute& a) {
  kv->set_key(std::string(a.key));
  switch (a.type) {
    case Attribute::Type::kString:
      kv->mutable_value()->set_string_value(std::string(a.str));
      break;
    case Attribute::Type::kInt:
      kv->mutable_value()->set_int_value(a.num);
      break;
    case Attribute::Type::kBool:
      kv->mutable_value()->set_bool_value(a.num != 0);
      break;
  }
}

}  // namespace

std::string EncodeOtlpJson(std::span<const Span> spans, const Resource& resource) {
  std::string out;
  // An estimate that spares regrowth; a longer result still fits, since the string grows as
  // needed.
  out.reserve(256 + spans.size() * 900);
  out.append("{\"resourceSpans\":[{\"resource\":");
  AppendOtlpResource(out, resource);
  out.append(",\"scopeSpans\":[{\"scope\":{\"name\":\"");
  out.append(kScopeName);
  out.append("\"},\"spans\":[");
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendOtlpSpan(out, spans[i]);
  }
  // Closes in turn the spans, the scope entry, scopeSpans, the resource entry, resourceSpans and
  // the document.
  out.append("]}]}]}");
  return out;
}

// Adds to `out` without clearing it, so a request passed in twice carries both batches.
void FillOtlpRequest(std::span<const Span> spans, const Resource& resource,
                     opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest* out) {
  otlp_trace::ResourceSpans* rs = out->add_resource_spans();
  SetAttribute(rs->mutable_resource()->add_attributes(),
               {"service.name", Attribute::Type::kString, resource.service_name, 0});
  SetAttribute(rs->mutable_resource()->add_attributes(),
               {"telemetry.sdk.language", Attribute::Type::kString, "cpp", 0});
  SetAttribute(rs->mutable_resource()->add_attributes(),
               {"telemetry.sdk.name", Attribute::Type::kString, kScopeName, 0});
  otlp_trace::ScopeSpans* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name(std::string(kScopeName));
  for (const Span& s : spans) {
    otlp_trace::Span* p = ss->add_spans();
    // Protobuf takes the ids as raw bytes, not as the hex text of the JSON form.
    p->set_trace_id(s.trace_id.data(), s.trace_id.size());
    p->set_span_id(s.span_id.data(), s.span_id.size());
    if (s.has_parent()) p->set_parent_span_id(s.parent_id.data(), s.parent_id.size());
    p->set_flags(OtlpFlags(s));
    p->set_name(s.Name());
    // A plain cast, so the two enums must keep the same numbers; the status code below relies on
    // this too.
    p->set_kind(static_cast<otlp_trace::Span::SpanKind>(s.kind));
    p->set_start_time_unix_nano(static_cast<uint64_t>(s.start_ns));
    p->set_end_time_unix_nano(static_cast<uint64_t>(s.end_ns));
    ForEachAttribute(s, [&](const Attribute& a) { SetAttribute(p->add_attributes(), a); });
    ForEachEvent(s, [&](const Event& e) {
      otlp_trace::Span::Event* ev = p->add_events();
      ev->set_time_unix_nano(static_cast<uint64_t>(e.time_ns));
      ev->set_name(std::string(kEventName));
      SetAttribute(ev->add_attributes(), {"message.type", Attribute::Type::kString, e.type, 0});
      SetAttribute(ev->add_attributes(), {"message.id", Attribute::Type::kInt, {}, 1});
      SetAttribute(ev->add_attributes(),
                   {"message.uncompressed_size", Attribute::Type::kInt, {}, e.bytes});
    });
    // With an unset status the message is left absent altogether.
    if (s.status != StatusCode::kUnset) {
      p->mutable_status()->set_code(static_cast<otlp_trace::Status::StatusCode>(s.status));
      p->mutable_status()->set_message(std::string(s.status_message.view()));
    }
  }
}

// The format has no place for a shared resource, so each span repeats the service name. An empty
// batch gives "[]".
std::string EncodeZipkinJson(std::span<const Span> spans, const Resource& resource) {
  std::string out;
  out.reserve(16 + spans.size() * 700);
  out.push_back('[');
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendZipkinSpan(out, spans[i], resource);
  }
  out.push_back(']');
  return out;
}

std::string EncodeJaegerThrift(std::span<const Span> spans, const Resource& resource) {
  ThriftWriter w;
  // Batch.process: Process{serviceName, tags}.
  w.Field(ThriftWriter::kStruct, 1);
  // Field ids start again at 1 inside Process; they are unrelated to those of Batch around it.
  w.Field(ThriftWriter::kString, 1);
  w.String(resource.service_name);
  w.Field(ThriftWriter::kList, 2);
  // The two tags written below.
  w.List(ThriftWriter::kStruct, 2);
  WriteJaegerTag(w, {"telemetry.sdk.language", Attribute::Type::kString, "cpp", 0});
  WriteJaegerTag(w, {"telemetry.sdk.name", Attribute::Type::kString, kScopeName, 0});
  // Closes Process, so the next field id counts in Batch again.
  w.Stop();
  // Batch.spans.
  w.Field(ThriftWriter::kList, 2);
  w.List(ThriftWriter::kStruct, spans.size());
  for (const Span& s : spans) WriteJaegerSpan(w, s);
  // Closes Batch. The result is the bare struct, with no Thrift message header around it.
  w.Stop();
  return w.Take();
}

}  // namespace qel::trace
