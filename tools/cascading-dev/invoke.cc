#include "tools/cascading-dev/invoke.h"

#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <future>
#include <set>
#include <vector>

#include "tools/cascading-dev/status.h"

namespace qel::cascading_dev {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ::google::protobuf::util::TimeUtil;
using std::chrono::milliseconds;

// Answers larger than this are not carried back; the service's own message
// limit is 16 MiB.
constexpr uint64_t kMaxAnswerBody = 8 * 1024 * 1024;
// Batches call this many nodes at once.
constexpr size_t kParallelCalls = 16;
// Left to the caller between the end of the last node call and its deadline.
constexpr milliseconds kDeadlineMargin{100};

bool IsToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

// A line break would end the header early and start another one, so such a value is refused
// instead of being altered.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool IsRequestTarget(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Returns 0 for anything unusable, which works as a marker because port 0 is outside the range.
// "80x" stops before the end of the text and "70000" is over 65535, so both give 0.
int PortOf(const std::string& text) {
  int n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  return ec == std::errc() && ptr == end && n >= 1 && n <= 65535 ? n : 0;
}

// Headers that belong to one connection, or that the request's own framing sets.
bool IsHopHeader(std::string_view name) {
  return beast::iequals(name, "host") || beast::iequals(name, "content-length") ||
         beast::iequals(name, "transfer-encoding") || beast::iequals(name, "connection") ||
         beast::iequals(name, "keep-alive") || beast::iequals(name, "upgrade") ||
         beast::iequals(name, "te") || beast::iequals(name, "trailer") ||
         beast::iequals(name, "proxy-connection") || beast::iequals(name, "expect");
}

// Measured on the steady clock, so a change of the wall clock during a call does not distort the
// cost.
google::protobuf::Duration Since(std::chrono::steady_clock::time_point start) {
  return TimeUtil::NanosecondsToDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

}  // namespace

// Checks run in order and the first failure is the one reported; an empty Refusal means the
// request passed. An empty http_method passes too, because PerformHttp sends it as GET.
Refusal CheckHttpRequest(const pb::InvokeRequestOfHttp& r) {
  if (r.service_name().empty())
    return Refuse(pb::RequestParameterIncorrect, "service_name is empty");
  if (PortOf(r.service_port()) == 0) {
    return Refuse(pb::RequestParameterIncorrect,
                  "service_port \"" + r.service_port() + "\" is not 1 to 65535");
  }
  if (r.service_api_path().empty() || !IsRequestTarget(r.service_api_path())) {
    return Refuse(pb::RequestParameterIncorrect,
                  "service_api_path is empty or holds blanks or control characters");
  }
  if (!r.http_method().empty() && !IsToken(r.http_method())) {
    return Refuse(pb::RequestParameterIncorrect,
                  "http_method \"" + r.http_method() + "\" is not a method name");
  }
  for (const auto& [name, value] : r.http_header()) {
    if (!IsToken(name) || !IsFieldValue(value)) {
      return Refuse(pb::RequestParameterIncorrect,
                    "header \"" + name + "\" can not be sent as given");
    }
  }
  return {};
}

// Runs the asynchronous Beast calls on a private io_context and blocks until they are done, which
// gives a blocking call with a time limit. Errors, including exceptions derived from
// std::exception, come back as the outcome's kind and text.
HttpOutcome PerformHttp(const pb::InvokeRequestOfHttp& r, milliseconds timeout) {
  HttpOutcome out;
  try {
    const int port = PortOf(r.service_port());
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    http::request<http::string_body> req;
    req.version(11);
    req.method_string(r.http_method().empty() ? "GET" : r.http_method());
    // front() needs a non-empty path, which CheckHttpRequest has ensured. A path of "hello" is
    // sent as "/hello".
    req.target(r.service_api_path().front() == '/' ? r.service_api_path()
                                                   : "/" + r.service_api_path());
    for (const auto& [name, value] : r.http_header()) {
      // Header names are compared without regard to case here, so of two names that differ only in
      // case one replaces the other.
      if (!IsHopHeader(name)) req.set(name, value);
    }
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "close");
    req.body() = r.http_body();
    // Sets Content-Length from the body. An empty POST or PUT announces a length of 0, while a GET
    // without a body gets no length header.
    if (!req.body().empty() || req.method() == http::verb::post ||
        req.method() == http::verb::put || req.method() == http::verb::patch) {
      req.prepare_payload();
    }

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A larger body ends the read with an error, so the call is reported as kFailed and not as a
    // shortened answer.
    parser.body_limit(kMaxAnswerBody);
    // An answer to HEAD announces a body it does not send.
    parser.skip(req.method() == http::verb::head);
    beast::error_code result;
    // The expiry is one deadline for the whole exchange: connect, write and read.
    stream.expires_after(timeout);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<uint16_t>(port));
    // Each step is started by the handler of the one before it. After an error nothing further is
    // queued, so run() below returns. The handlers may capture locals by reference because run()
    // finishes before those locals go away.
    stream.async_connect(endpoint, [&](beast::error_code ec) {
      if (ec) {
        result = ec;
        return;
      }
      http::async_write(stream, req, [&](beast::error_code ec, size_t) {
        if (ec) {
          result = ec;
          return;
        }
        http::async_read(stream, buffer, parser,
                         [&](beast::error_code ec, size_t) { result = ec; });
      });
    });
    ioc.run();

    // tcp_stream reports its own expiry with this Beast error, whichever of the three steps was
    // under way.
    if (result == beast::error::timeout) {
      out.kind = HttpOutcome::Kind::kTimedOut;
      out.error = "no answer within " + std::to_string(timeout.count()) + "ms";
    } else if (result == asio::error::connection_refused) {
      out.kind = HttpOutcome::Kind::kRefused;
      out.error = "connection to 127.0.0.1:" + std::to_string(port) + " refused";
    } else if (result) {
      // What is left are failures such as a connection reset, an unreadable answer or a body over
      // the limit.
      out.kind = HttpOutcome::Kind::kFailed;
      out.error = result.message();
    } else {
      // Any HTTP status counts as answered: a 404 or 500 reaches the caller as a normal response,
      // not as an error.
      const auto& res = parser.get();
      out.kind = HttpOutcome::Kind::kAnswered;
      out.response.set_http_code(static_cast<int32_t>(res.result_int()));
      // A status line may come without a reason phrase; the standard phrase for the code then
      // fills in, as "Created" for 201.
      const std::string reason = res.reason().empty()
                                     ? std::string(http::obsolete_reason(res.result()))
                                     : std::string(res.reason());
      out.response.set_http_status(std::to_string(res.result_int()) + " " + reason);
      auto* headers = out.response.mutable_http_header();
      for (const auto& field : res) {
        // One value per name: the first one, as the service forwards headers.
        headers->insert({std::string(field.name_string()), std::string(field.value())});
      }
      out.response.set_http_body(res.body());
    }
  } catch (const std::exception& e) {
    out.kind = HttpOutcome::Kind::kFailed;
    out.error = e.what();
  }
  return out;
}

Invoker::Invoker(Model* model, milliseconds default_timeout)
    : model_(model), default_timeout_(default_timeout) {}

// Unpacks and checks the request and settles the time-out in milliseconds. With 600 ms to the
// deadline, 500 ms remain after the margin: a requested 200 ms stays 200, a default of 10 s
// becomes 500. With the deadline 50 ms away the remainder is negative, and 1 ms is used.
Refusal Invoker::Prepare(const pb::InvokeRequest& request,
                         std::chrono::system_clock::time_point deadline,
                         pb::InvokeRequestOfHttp* http, milliseconds* timeout) const {
  if (!request.request().UnpackTo(http)) {
    return Refuse(pb::UnboxingPBAnyFailed,
                  "request is not a tovra.qel.cascading.InvokeRequestOfHttp");
  }
  if (Refusal r = CheckHttpRequest(*http)) return r;
  *timeout = default_timeout_;
  // Zero, negative and sub-millisecond time-outs count as not given, since the conversion drops
  // fractions of a millisecond.
  if (request.has_timeout() && TimeUtil::DurationToMilliseconds(request.timeout()) > 0) {
    *timeout = milliseconds(TimeUtil::DurationToMilliseconds(request.timeout()));
  }
  const auto left =
      std::chrono::duration_cast<milliseconds>(deadline - std::chrono::system_clock::now()) -
      kDeadlineMargin;
  *timeout = std::max(milliseconds(1), std::min(*timeout, left));
  return {};
}

// Fills resp and stores a record for a failed call as well as a successful one. Batches run this
// on several threads at once, so it writes only to its own resp and the model.
bool Invoker::InvokeOne(const std::string& node_id, const pb::InvokeRequest& request,
                        const pb::InvokeRequestOfHttp& http, milliseconds timeout,
                        const std::string& lang, pb::InvokeNodeServiceResponse* resp) {
  const auto start = std::chrono::steady_clock::now();
  pb::InvokeRecord record;
  record.set_invoke_id(model_->NewInvokeId());
  record.set_source_node_id(model_->CurrentNodeId());
  record.set_target_node_id(node_id);
  *record.mutable_request() = request;
  *record.mutable_create_at() = TimeUtil::GetCurrentTime();

  pb::InvokeResponse* answer = resp->mutable_response();
  auto fail = [&](pb::ErrorCode code, const std::string& message) {
    answer->mutable_error_response()->set_code(code);
    answer->mutable_error_response()->set_message(message);
    answer->mutable_error_response()->set_friendly_message(LocalizedMessage(code, lang));
  };
  // Stays zero for a node outside the tree, because no HTTP call is made for it.
  google::protobuf::Duration invoke_cost;
  if (!model_->IsMember(node_id)) {
    fail(pb::NodeNotExists, "node \"" + node_id + "\" is not in the tree");
  } else {
    const auto call_start = std::chrono::steady_clock::now();
    HttpOutcome outcome = PerformHttp(http, timeout);
    invoke_cost = Since(call_start);
    switch (outcome.kind) {
      case HttpOutcome::Kind::kAnswered:
        answer->mutable_response()->PackFrom(outcome.response);
        break;
      case HttpOutcome::Kind::kTimedOut:
        answer->set_is_timeout(true);
        fail(pb::TargetNodeInvokeTimeout, outcome.error);
        break;
      case HttpOutcome::Kind::kRefused:
        fail(pb::ConnectToTargetNodeUnreachable, outcome.error);
        break;
      case HttpOutcome::Kind::kFailed:
        fail(pb::TargetNodeCommunicationError, outcome.error);
        break;
    }
  }
  resp->set_invoke_id(record.invoke_id());
  *resp->mutable_summary()->mutable_invoke_cost() = invoke_cost;
  *resp->mutable_summary()->mutable_total_cost() = Since(start);
  // Complete means the call has ended, not that it succeeded; a failure shows in the record's
  // response.
  record.set_invoke_status(pb::Complete);
  *record.mutable_response() = *answer;
  *record.mutable_summary() = resp->summary();
  *record.mutable_finish_at() = TimeUtil::GetCurrentTime();
  // The record is moved away, so this has to follow the last use of it.
  model_->StoreInvokeRecord(std::move(record));
  return !answer->has_error_response();
}

Refusal Invoker::InvokeNodeService(const pb::InvokeNodeServiceRequest& req,
                                   std::chrono::system_clock::time_point deadline,
                                   const std::string& lang, pb::InvokeNodeServiceResponse* resp) {
  if (req.node_id().empty()) return Refuse(pb::RequestParameterNodeIdIncorrect, "node_id is empty");
  pb::InvokeRequestOfHttp http;
  milliseconds timeout{};
  if (Refusal r = Prepare(req.request(), deadline, &http, &timeout)) return r;
  // The result is dropped on purpose: a failed call is already described in resp, and the request
  // itself is not refused.
  InvokeOne(req.node_id(), req.request(), http, timeout, lang, resp);
  return {};
}

// Splits the nodes into groups, runs each group in parallel and merges the answers afterwards on
// the calling thread, so the response map needs no lock.
Refusal Invoker::BatchInvokeNodeService(const pb::BatchInvokeNodeServiceRequest& req,
                                        std::chrono::system_clock::time_point deadline,
                                        const std::string& lang,
                                        pb::BatchInvokeNodeServiceResponse* resp) {
  if (req.node_ids().empty())
    return Refuse(pb::RequestParameterNodeIdIncorrect, "node_ids is empty");
  pb::InvokeRequestOfHttp http;
  milliseconds timeout{};
  if (Refusal r = Prepare(req.request(), deadline, &http, &timeout)) return r;
  // The answer is keyed by node id, so a node named twice is called once.
  const std::set<std::string> unique(req.node_ids().begin(), req.node_ids().end());
  // The vectors share one index, which gives each thread its own slot in answers and ok.
  const std::vector<std::string> ids(unique.begin(), unique.end());
  std::vector<pb::InvokeNodeServiceResponse> answers(ids.size());
  // Elements are char because vector<bool> packs flags into shared bytes, and threads writing
  // neighbouring flags would then race.
  std::vector<char> ok(ids.size(), 0);
  // 40 nodes run as 0 to 15, 16 to 31 and 32 to 39; a group starts once the one before has
  // finished.
  for (size_t first = 0; first < ids.size(); first += kParallelCalls) {
    // Later groups get what is left of the caller's time.
    const milliseconds left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::system_clock::now()) -
        kDeadlineMargin;
    // With 600 ms at the start, a first group that uses 500 ms leaves nothing after the margin, so
    // the next group gets the 1 ms minimum.
    const milliseconds group_timeout = std::max(milliseconds(1), std::min(timeout, left));
    std::vector<std::future<void>> running;
    const size_t last = std::min(ids.size(), first + kParallelCalls);
    for (size_t i = first; i < last; ++i) {
      // launch::async forces a thread per call; a deferred task would only run at get(), one after
      // another. The index is captured by value because the loop goes on changing it.
      running.push_back(std::async(std::launch::async, [&, i] {
        ok[i] = InvokeOne(ids[i], req.request(), http, group_timeout, lang, &answers[i]);
      }));
    }
    // Waits for the whole group, which keeps the references held by the threads valid, and passes
    // on an exception from a call.
    for (auto& f : running) f.get();
  }
  int64_t failed = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    failed += ok[i] ? 0 : 1;
    (*resp->mutable_responses())[ids[i]] = std::move(answers[i]);
  }
  // Counts distinct nodes, so it can be lower than the number of ids in the request.
  resp->set_total(static_cast<int64_t>(ids.size()));
  resp->set_fail_count(failed);
  return {};
}

}  // namespace qel::cascading_dev
