// The invoke proxy: the single-node and the batch route.
#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "cmd/qel-bff-api/internal/application/application.h"
#include "cmd/qel-bff-api/internal/entity/codes.h"
#include "cmd/qel-bff-api/internal/serverutil/serverutil.h"
#include "framework/logx/logx.h"
#include "framework/record/format.h"
#include "framework/record/json.h"
#include "framework/text/ascii.h"
#include "framework/text/base64.h"
#include "framework/text/query.h"
#include "framework/text/quote.h"
#include "framework/utils/grpc/client_grpc/enum_name.h"

namespace qel::app::serverutil {
namespace {

namespace http = rest::http;
using errors::ErrorCode;

// A fixed ASCII set, so the result does not depend on the locale as std::isspace would.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Gives back a view into the same storage, so the caller must keep that storage alive. Input made
// of blanks alone ends as an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Takes unsigned char because std::isalnum has undefined behaviour for negative values; callers
// holding a char cast it first.
bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

// Headers that describe one connection or the framing of one message: a
// remote answer's own never fit ours.
bool IsHopHeader(std::string_view name) {
  // Entries must be spelled the way CanonicalHeaderKey writes them, hence "Te" and not "TE": the
  // search below compares exactly.
  static constexpr std::string_view kHop[] = {
      "Connection",     "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
      "Content-Length", "Te",         "Trailer",          "Upgrade"};
  std::string canonical = CanonicalHeaderKey(name);
  return std::find(std::begin(kHop), std::end(kHop), canonical) != std::end(kHop);
}

// The name must be a non-empty run of token characters. A CR or LF in the value would end the
// header line early and turn the rest into another line, so such a value is refused; an empty
// value passes.
bool IsSendableHeader(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return IsTokenChar(static_cast<unsigned char>(c));
      })) {
    return false;
  }
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// What both routes read of a request, checked in the routes' order.
struct ProxyCall {
  // Carries the fields PrepareCall gathered, so later log lines of the route show the parameters
  // too.
  logx::Logger logger;
  // The route moves this into its own backend message; after that the route goes on using just the
  // logger.
  pb::InvokeRequest request;
};

// Checks the common parameters, then `target` (the node id or the node id
// list) with `target_code`, reads the body and the headers, and packs the
// HTTP request. Answers the first failure itself and gives nothing back then.
template <class AddTarget>
std::optional<ProxyCall> PrepareCall(rest::RequestContext& rc, logx::Logger logger,
                                     AddTarget add_target) {
  const std::string_view query = rc.RawQuery();
  pb::InvokeRequestOfHttp http;
  // Slot i receives the parameter kProxyParams[i], so both lists must keep the same order. The
  // assertion below compares their lengths, not their order.
  std::string* values[] = {http.mutable_service_name(), http.mutable_service_port(),
                           http.mutable_service_api_path()};
  static_assert(std::size(values) == std::size(kProxyParams));
  for (size_t i = 0; i < std::size(kProxyParams); ++i) {
    // QueryValue trims, so a parameter made of blanks alone is answered as missing, with that
    // parameter's own code.
    std::string value = QueryValue(query, kProxyParams[i].name);
    if (value.empty()) {
      application::WriteError(rc, kProxyParams[i].code);
      return std::nullopt;
    }
    // Logged before the move on the next line, which leaves `value` unspecified.
    logger.WithField(std::string(kProxyParams[i].name), value);
    *values[i] = std::move(value);
  }
  // Runs after the common parameters, so a request lacking both a service name and a node id is
  // answered with the service name's code. Both routes share the one code for a bad target.
  if (!add_target(logger)) {
    application::WriteError(rc, entity::kRequestParameterNodeIdIncorrect);
    return std::nullopt;
  }
  // The query may name the method for the remote call; without it the method of the incoming
  // request is used.
  std::string method = QueryValue(query, kProxyMethodParam);
  if (method.empty()) method = std::string(rc.request().method_string());
  logger.WithField("http_method", method);
  http.set_http_method(std::move(method));

  // The body is already read whole by the server, so reading it cannot fail
  // here.
  http.set_http_body(rc.request().body());
  logger.WithField("body_length", std::to_string(http.http_body().size()));

  std::map<std::string, std::string> headers = ForwardedHeaders(rc.request());
  // HeaderLogText masks credential values for the log, while the unmasked map goes into the
  // request below.
  logger.WithField("HttpHeader", HeaderLogText(headers));
  http.mutable_http_header()->insert(headers.begin(), headers.end());

  // The local logger is moved from here on; log through `call.logger` after this point.
  ProxyCall call{std::move(logger), {}};
  // PackFrom stores the type's URL beside the bytes, which is how a receiver can tell that this is
  // an HTTP request.
  call.request.mutable_request()->PackFrom(http);
  return call;
}

// Logs a failed backend call and answers its translated code.
void AnswerBackendFailure(rest::RequestContext& rc, const ProxyCall& call,
                          const svc::CascadingErrorParser& parser, std::string_view operation,
                          const errors::Error& err) {
  // Parsed once for both uses: the error's texts go to the log, and the converted sub code is what
  // the answer is written from.
  const auto parsed = parser.Parse(rc.ctx(), err);
  call.logger.Errorf("[{}] do CascadingClient.{} failed, err:{} msg:{} friendly_msg:{}", operation,
                     operation, client_grpc::EnumName(parsed->SubErrorCode()), parsed->Error(),
                     parsed->LocalizedText());
  application::WriteError(rc, entity::ConvertProtoErr2EntityErr(parsed->SubErrorCode()));
}

// Works on a copy because RedactForLog changes its argument, and the callers still build the
// client's answer from the original. Copying and printing cost time, so callers first check that
// debug logging is on.
template <class Message>
std::string LogText(const Message& message) {
  Message copy = message;
  // Chosen at compile time, since one message type has a single `response` and the other a map of
  // `responses`. Where an answer has no response, mutable_response() creates an empty one, which
  // the log may then show; the original is not touched.
  if constexpr (std::is_same_v<Message, pb::InvokeNodeServiceResponse>) {
    RedactForLog(*copy.mutable_response());
  } else {
    for (auto& [id, answer] : *copy.mutable_responses()) RedactForLog(*answer.mutable_response());
  }
  return copy.ShortDebugString();
}

// Flow: PrepareCall checks and packs the request, the backend call is awaited, then the packed
// HTTP answer is unpacked and copied into our response. `rc`, `client` and `parser` are held by
// reference or pointer across the await, so they must outlive the coroutine.
boost::asio::awaitable<void> InvokeNodeService(const cascading::CascadingModuleClient* client,
                                               const svc::CascadingErrorParser* parser,
                                               rest::RequestContext& rc) {
  logx::Logger logger(rc.ctx());
  logger.WithField("method", "InvokeNodeService");
  logger.Debugf("[InvokeNodeService] do InvokeNodeService...");
  // The router matches one path segment here, so the node id is the whole
  // remainder of the path, percent-decoded.
  const std::string node_id = rc.PathParam("node_id");
  // PrepareCall is a plain function and calls this lambda before it returns, so capturing locals
  // by reference is sound. The logger parameter is needed because the outer one has been moved
  // away.
  std::optional<ProxyCall> call = PrepareCall(rc, std::move(logger), [&](logx::Logger& l) {
    if (node_id.empty()) return false;
    l.WithField("nodeId", node_id);
    return true;
  });
  // PrepareCall has already written the error answer.
  if (!call) co_return;

  pb::InvokeNodeServiceRequest req;
  req.set_node_id(node_id);
  *req.mutable_request() = std::move(call->request);
  call->logger.Debugf("[InvokeNodeService] grpc client do invoke node service...");
  errors::Result<pb::InvokeNodeServiceResponse> result =
      co_await client->InvokeNodeService(rc.ctx(), std::move(req));
  if (result.error) {
    AnswerBackendFailure(rc, *call, *parser, "InvokeNodeService", result.error);
    co_return;
  }
  // Tested here because the argument LogText(...) would otherwise be built even when the line is
  // dropped.
  if (logx::Enabled(logx::Level::kDebug)) {
    call->logger.Debugf("[InvokeNodeService] grpc client do invoke node resp:{}",
                        LogText(result.value));
  }

  pb::InvokeResponseOfHttp answer;
  // Three layers can fail: no response at all, a response without a packed message, or a packed
  // message of another type or with bytes that do not parse. The order matters little for memory,
  // as unset protobuf fields read as default instances, but each case must end here.
  if (!result.value.has_response() || !result.value.response().has_response() ||
      !result.value.response().response().UnpackTo(&answer)) {
    // With nothing packed, the accessors return defaults and the logged type is empty.
    call->logger.Errorf("[InvokeNodeService] unpack the node's answer failed, answer type:{}",
                        result.value.response().response().type_url());
    application::WriteError(rc, entity::kUnmarshalResponseFailed);
    co_return;
  }
  if (!IsSendableStatus(answer.http_code())) {
    // Nothing the remote sent can be passed on with a status HTTP can carry.
    call->logger.Errorf("[InvokeNodeService] the node's answer has no sendable status, code:{}",
                        answer.http_code());
    application::WriteError(rc, entity::kUnmarshalResponseFailed);
    co_return;
  }
  // Our response is first touched here, after the last check, so an error answer is never mixed
  // with headers of the remote.
  http::response<http::string_body>& res = rc.response();
  for (const auto& [name, value] : answer.http_header()) {
    // A header that cannot be sent is dropped by itself; the rest of the answer still goes
    // through.
    if (IsHopHeader(name) || !IsSendableHeader(name, value)) continue;
    // set() replaces a field of the same name regardless of case, so names differing in case alone
    // leave one value.
    res.set(name, value);
  }
  // Must follow the loop, so that it replaces a Content-Type sent by the remote.
  res.set(http::field::content_type, "application/json");
  // The cast and the call rely on IsSendableStatus: a negative code would wrap to a huge number,
  // and Beast throws for codes above 999.
  res.result(static_cast<unsigned>(answer.http_code()));
  // A code Beast has no name for, such as 299, reads back as `unknown`, so it is not taken for a
  // bodiless status and keeps its body.
  const auto status = res.result();
  // These statuses carry no body.
  if (status != http::status::no_content && status != http::status::not_modified) {
    res.body() = std::move(*answer.mutable_http_body());
  }
}

// The batch answer with the bytes it was read from.
struct BatchAnswer {
  // Parsed from `wire`; the two must stay a pair, since BatchAnswerJson looks up the message's
  // keys in what the bytes say.
  pb::BatchInvokeNodeServiceResponse message;
  std::string wire;
};

// BatchInvokeNodeService through the client's connection, keeping the
// answer's bytes: an entry of `responses` sent without a value and one whose
// value is empty parse alike, and only the bytes tell them apart.
boost::asio::awaitable<errors::Result<BatchAnswer>> CallBatch(
    const cascading::CascadingModuleClient* client, Context ctx,
    pb::BatchInvokeNodeServiceRequest req) {
  // Static, so the lambda below can use it without capturing it and it stays valid while the call
  // is pending.
  static constexpr std::string_view kMethod =
      "/tovra.qel.cascading.CascadingModule/BatchInvokeNodeService";
  using Stub = grpc::TemplatedGenericStub<pb::BatchInvokeNodeServiceRequest, grpc::ByteBuffer>;
  // A named local: GCC 12 destroys a lambda temporary passed to a coroutine
  // inside a co_await expression twice.
  auto start = [channel = client->conn()->channel()](grpc::ClientContext* c,
                                                     const pb::BatchInvokeNodeServiceRequest& q,
                                                     grpc::CompletionQueue* cq) {
    // ByteBuffer as the response type makes gRPC hand over the serialized answer unparsed, while
    // the request is still a typed message.
    return Stub(channel).PrepareUnaryCall(c, std::string(kMethod), q, cq);
  };
  errors::Result<grpc::ByteBuffer> raw = co_await client->conn()->Invoke<grpc::ByteBuffer>(
      std::move(ctx), kMethod, std::move(req), std::move(start));
  errors::Result<BatchAnswer> out;
  if (raw.error) {
    out.error = std::move(raw.error);
    co_return out;
  }
  // The buffer may be split into several slices, while parsing and the later walk need one
  // contiguous run. If the buffer is not valid or cannot be joined, `wire` stays empty and parses
  // as a message with all defaults.
  grpc::Slice bytes;
  if (raw.value.Valid() && raw.value.DumpToSingleSlice(&bytes).ok()) {
    out.value.wire.assign(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
  }
  // Bytes that do not parse leave what was read before the fault, as with
  // the typed calls, whose parse outcome the connection does not look at.
  static_cast<void>(out.value.message.ParseFromString(out.value.wire));
  co_return out;
}

// Same flow as the single-node route, but the answer is rendered as JSON of our own instead of
// being passed through, so it goes through CallBatch to keep the bytes.
boost::asio::awaitable<void> BatchInvokeNodeService(const cascading::CascadingModuleClient* client,
                                                    const svc::CascadingErrorParser* parser,
                                                    rest::RequestContext& rc) {
  logx::Logger logger(rc.ctx());
  logger.WithField("method", "BatchInvokeNodeService");
  // Filled by the lambda while PrepareCall runs; it must be declared before that call and is read
  // once the call has succeeded.
  std::vector<std::string> node_ids;
  std::optional<ProxyCall> call = PrepareCall(rc, std::move(logger), [&](logx::Logger& l) {
    const std::string list = QueryValue(rc.RawQuery(), kProxyNodeIdsParam);
    if (list.empty()) return false;
    // Pieces are kept as they are, blanks and empty pieces included.
    size_t start = 0;
    // "a,,b" gives "a", "" and "b"; "a," gives "a" and "". QueryValue has trimmed the ends of the
    // whole list, so "a, b" gives "a" and " b". A non-empty list yields at least one piece.
    for (;;) {
      size_t comma = list.find(',', start);
      // For the last piece `comma` is npos, and substr cuts the huge length down to what is left.
      node_ids.push_back(list.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    l.WithField("nodeIds", fmt::format("[{}]", fmt::join(node_ids, " ")));
    return true;
  });
  if (!call) co_return;

  pb::BatchInvokeNodeServiceRequest req;
  req.mutable_node_ids()->Add(node_ids.begin(), node_ids.end());
  *req.mutable_request() = std::move(call->request);
  call->logger.Debugf("invoke cascading-module grpc client do BatchInvokeNodeService...");
  errors::Result<BatchAnswer> result = co_await CallBatch(client, rc.ctx(), std::move(req));
  if (result.error) {
    AnswerBackendFailure(rc, *call, *parser, "BatchInvokeNodeService", result.error);
    co_return;
  }
  if (logx::Enabled(logx::Level::kDebug)) {
    call->logger.Debugf(" invoke cascading-module grpc client do BatchInvokeNodeService, resp:{}",
                        LogText(result.value.message));
  }
  // Once the backend call itself succeeds the status is 200, whatever the single nodes answered;
  // their failures show in the body, in `failCount` and the entries.
  rc.Write(http::status::ok, "application/json",
           BatchAnswerJson(result.value.message, result.value.wire));
}

}  // namespace

// A missing parameter and a blank one both give "", which the callers treat as absent. Trim's view
// is copied within the same expression, before any temporary it points into is gone.
std::string QueryValue(std::string_view raw_query, std::string_view name) {
  return std::string(Trim(text::QueryValue(raw_query, name).value_or("")));
}

// "x-request-ID" becomes "X-Request-Id". A name holding a character outside the token set, such as
// "foo bar", comes back unchanged, and an empty name stays empty.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(),
                   [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return out;
  }
  bool upper = true;
  // A letter is raised at the start and after each '-', and lowered elsewhere; digits and signs
  // pass through.
  for (char& c : out) {
    c = upper ? text::AsciiUpper(c) : text::AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

std::map<std::string, std::string> ForwardedHeaders(const rest::HttpRequest& request) {
  std::map<std::string, std::string> out;
  for (const auto& field : request) {
    // Canonical names make "x-a" and "X-A" the same key, so repeats in another case are dropped by
    // emplace below.
    std::string name = CanonicalHeaderKey(field.name_string());
    // Host names the server this request was sent to, not the service the proxy calls.
    if (name == "Host") continue;
    // The first value of a name wins.
    out.emplace(std::move(name), std::string(field.value()));
  }
  return out;
}

// Matches a mark anywhere in the name, so "X-Auth-Token" and "Set-Cookie" are both caught. It errs
// towards hiding: a harmless name that contains "token" is masked too. New marks must be in lower
// case, as the name is lowered before the search.
bool IsCredentialHeader(std::string_view name) {
  const std::string lower = text::AsciiLower(name);
  static constexpr std::string_view kMarks[] = {
      "authorization", "cookie", "token",   "secret",  "password",   "passwd",
      "api-key",       "apikey", "api_key", "session", "credential", "signature"};
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](std::string_view mark) { return lower.find(mark) != std::string::npos; });
}

// Gives "map[A:1 B:2]" in name order, or "map[]" for no headers.
std::string HeaderLogText(const std::map<std::string, std::string>& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out.push_back(' ');
    first = false;
    out += name;
    out.push_back(':');
    // Both arms are made views so that the conditional has one type and copies no value.
    out += IsCredentialHeader(name) ? std::string_view("[REDACTED]") : std::string_view(value);
  }
  out.push_back(']');
  return out;
}

// Changes the message in place, so pass a copy if the original is still needed. The headers sit
// inside packed bytes, hence unpack, mask and pack again; a response holding nothing or another
// type is left as it is.
void RedactForLog(pb::InvokeResponse& response) {
  pb::InvokeResponseOfHttp http;
  if (!response.has_response() || !response.response().UnpackTo(&http)) return;
  for (auto& [name, value] : *http.mutable_http_header()) {
    if (IsCredentialHeader(name)) value = "[REDACTED]";
  }
  response.mutable_response()->PackFrom(http);
}

// An unset code reads as 0 and is refused. The upper end is the largest three-digit number, which
// is the width of a status on the wire.
bool IsSendableStatus(int32_t code) {
  // 1xx answers are interim: they cannot end an exchange.
  return code >= 200 && code <= 999;
}

namespace {

// Writes `"key":` after a comma when the object already has a member.
void Key(std::string& out, bool& first, std::string_view key) {
  // `first` belongs to one object and must start as true; a nested object needs a flag of its own,
  // or its first member would get a stray comma.
  if (!first) out.push_back(',');
  first = false;
  text::AppendJsonString(out, key);
  out.push_back(':');
}

void AppendInt(std::string& out, int64_t value) { out += std::to_string(value); }

// A message as a record: schema field names, zero and empty fields left out.
void AppendDuration(std::string& out, const google::protobuf::Duration& d) {
  // 1.5 seconds gives {"nanos":500000000,"seconds":1}, and a zero duration gives {}.
  bool first = true;
  out.push_back('{');
  if (d.nanos() != 0) {
    Key(out, first, "nanos");
    AppendInt(out, d.nanos());
  }
  if (d.seconds() != 0) {
    Key(out, first, "seconds");
    AppendInt(out, d.seconds());
  }
  out.push_back('}');
}

void AppendSummary(std::string& out, const pb::InvokeSummary& s) {
  bool first = true;
  out.push_back('{');
  // Presence decides here, not the value: a cost that was sent but is zero is written as {}, an
  // unset one is left out.
  if (s.has_invoke_cost()) {
    Key(out, first, "invoke_cost");
    AppendDuration(out, s.invoke_cost());
  }
  if (s.has_total_cost()) {
    Key(out, first, "total_cost");
    AppendDuration(out, s.total_cost());
  }
  out.push_back('}');
}

// Members are written in alphabetical order, as in the neighbouring writers; a default error gives
// {}.
void AppendErrorResponse(std::string& out, const pb::ErrorResponse& e) {
  bool first = true;
  out.push_back('{');
  if (e.code() != 0) {
    Key(out, first, "code");
    AppendInt(out, e.code());
  }
  if (!e.friendly_message().empty()) {
    Key(out, first, "friendly_message");
    text::AppendJsonString(out, e.friendly_message());
  }
  if (!e.message().empty()) {
    Key(out, first, "message");
    text::AppendJsonString(out, e.message());
  }
  out.push_back('}');
}

void AppendHttpAnswer(std::string& out, const pb::InvokeResponseOfHttp& r) {
  bool first = true;
  out.push_back('{');
  if (!r.http_body().empty()) {
    Key(out, first, "http_body");
    out.push_back('"');
    // The body is arbitrary bytes, which a JSON string cannot hold as they are. Base64 characters
    // need no escaping, so the text is put straight between the quotes.
    text::AppendBase64(out, r.http_body());
    out.push_back('"');
  }
  if (r.http_code() != 0) {
    Key(out, first, "http_code");
    AppendInt(out, r.http_code());
  }
  if (!r.http_header().empty()) {
    Key(out, first, "http_header");
    // Protobuf maps iterate in no fixed order, so the names are sorted to give the same text for
    // the same answer. The views point into `r`, which must not change meanwhile.
    std::map<std::string_view, std::string_view> sorted;
    for (const auto& [name, value] : r.http_header()) sorted.emplace(name, value);
    bool first_header = true;
    out.push_back('{');
    for (const auto& [name, value] : sorted) {
      Key(out, first_header, name);
      text::AppendJsonString(out, value);
    }
    out.push_back('}');
  }
  if (!r.http_status().empty()) {
    Key(out, first, "http_status");
    text::AppendJsonString(out, r.http_status());
  }
  out.push_back('}');
}

// Unlike the writers above, it writes all its members even when they are unset: a default answer
// gives {"invokeId":"","response":{},"summary":null}.
void AppendNodeAnswer(std::string& out, const pb::InvokeNodeServiceResponse& a) {
  bool first = true;
  out.push_back('{');
  Key(out, first, "invokeId");
  text::AppendJsonString(out, a.invoke_id());
  Key(out, first, "response");
  if (!a.has_response()) {
    out += "{}";
  } else {
    const pb::InvokeResponse& r = a.response();
    bool first_member = true;
    out.push_back('{');
    Key(out, first_member, "errorResponse");
    // An absent error is null, while an error sent with all fields at zero is {}, so a client can
    // tell them apart.
    if (r.has_error_response()) {
      AppendErrorResponse(out, r.error_response());
    } else {
      out += "null";
    }
    Key(out, first_member, "isTimeout");
    out += r.is_timeout() ? "true" : "false";
    Key(out, first_member, "response");
    pb::InvokeResponseOfHttp http;
    // A packed message of another type ends as {}, the same as none at all; the batch goes on with
    // the other nodes.
    if (r.has_response() && r.response().UnpackTo(&http)) {
      AppendHttpAnswer(out, http);
    } else {
      out += "{}";
    }
    out.push_back('}');
  }
  Key(out, first, "summary");
  if (a.has_summary()) {
    AppendSummary(out, a.summary());
  } else {
    out += "null";
  }
  out.push_back('}');
}

// The keys of `responses` (field 1 of the batch answer) whose entry came
// without a value (field 2), read from the answer's bytes. A key sent more
// than once counts as its last entry says, as in parsing; the walk stops at
// bytes it cannot read and keeps what it has read.
std::set<std::string, std::less<>> KeysWithoutValue(std::string_view wire) {
  using google::protobuf::internal::WireFormatLite;
  // A tag is the field number shifted left by three plus the wire type, here 1 * 8 + 2 = 10.
  constexpr uint32_t kEntryTag =
      WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  // The same number as kEntryTag but one level down: it is compared inside an entry, where field 1
  // is the map key. The value's tag is 2 * 8 + 2 = 18.
  constexpr uint32_t kKeyTag =
      WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  constexpr uint32_t kValueTag =
      WireFormatLite::MakeTag(2, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(wire.data()),
                                            static_cast<int>(wire.size()));
  std::set<std::string, std::less<>> without;
  // ReadTag gives 0 at the end of the input and also for a tag it cannot read; both end the walk.
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    if (tag != kEntryTag) {
      if (!WireFormatLite::SkipField(&in, tag)) break;
      continue;
    }
    uint32_t length = 0;
    if (!in.ReadVarint32(&length)) break;
    // Makes ReadTag report 0 at the end of this entry, so the inner loop cannot run into the next
    // one.
    const auto limit = in.PushLimit(static_cast<int>(length));
    // Stays empty if the entry has no key field, which is also the key that parsing gives such an
    // entry.
    std::string key;
    bool valued = false;
    bool readable = true;
    for (uint32_t field = in.ReadTag(); field != 0 && readable; field = in.ReadTag()) {
      if (field == kKeyTag) {
        readable = WireFormatLite::ReadString(&in, &key);
      } else {
        // The field's mere presence counts, whatever its length. In hex, the entry 0A 01 61 is key
        // "a" without a value, while 0A 01 61 12 00 is "a" with an empty value.
        valued = valued || field == kValueTag;
        readable = WireFormatLite::SkipField(&in, field);
      }
    }
    // Separates a clean end of the entry from the 0 that ReadTag gives for a bad tag. A faulty
    // entry is not recorded.
    if (!readable || !in.ConsumedEntireMessage()) break;
    // Restores the outer limit; otherwise the outer ReadTag would still see the end of this entry
    // and stop the walk.
    in.PopLimit(limit);
    if (valued) {
      // Undoes an earlier entry of the same key that had no value, so the last entry decides.
      without.erase(key);
    } else {
      without.insert(std::move(key));
    }
  }
  return without;
}

}  // namespace

// If `wire` is given, it must be the bytes `response` was parsed from. An empty view still counts
// as given; nullopt alone selects the guess by size.
std::string BatchAnswerJson(const pb::BatchInvokeNodeServiceResponse& response,
                            std::optional<std::string_view> wire) {
  const std::set<std::string, std::less<>> without =
      wire ? KeysWithoutValue(*wire) : std::set<std::string, std::less<>>();
  std::string out;
  out.reserve(256);
  bool first = true;
  out.push_back('{');
  // These three members are written even when zero, so an empty answer gives
  // {"failCount":0,"responses":{},"total":0}.
  Key(out, first, "failCount");
  AppendInt(out, response.fail_count());
  Key(out, first, "responses");
  // Sorted by node id for a stable output; it holds pointers and views into `response`, so no
  // answer is copied.
  std::map<std::string_view, const pb::InvokeNodeServiceResponse*> sorted;
  for (const auto& [id, answer] : response.responses()) sorted.emplace(id, &answer);
  bool first_node = true;
  out.push_back('{');
  for (const auto& [id, answer] : sorted) {
    Key(out, first_node, id);
    // An entry that came without a value decodes as an empty answer; without
    // the bytes, an empty answer is taken for one.
    if (wire ? without.contains(id) : answer->ByteSizeLong() == 0) {
      // Differs from an answer that was sent empty, which AppendNodeAnswer writes with its three
      // members.
      out += "{}";
    } else {
      AppendNodeAnswer(out, *answer);
    }
  }
  out.push_back('}');
  Key(out, first, "total");
  AppendInt(out, response.total());
  out.push_back('}');
  return out;
}

// The handler keeps pointers into `svc_ctx`, so the context must outlive it. The lambda is no
// coroutine itself: it passes the pointers as arguments, which the coroutine copies into its own
// frame.
rest::Handler InvokeNodeServiceHandler(const svc::ServiceContext& svc_ctx) {
  return [c = &svc_ctx.CascadingClient, p = &svc_ctx.ErrorParser](rest::RequestContext& rc) {
    return InvokeNodeService(c, p, rc);
  };
}

// The same lifetime rule holds here: `svc_ctx` must outlive the handler and the calls it started.
rest::Handler BatchInvokeNodeServiceHandler(const svc::ServiceContext& svc_ctx) {
  return [c = &svc_ctx.CascadingClient, p = &svc_ctx.ErrorParser](rest::RequestContext& rc) {
    return BatchInvokeNodeService(c, p, rc);
  };
}

}  // namespace qel::app::serverutil
