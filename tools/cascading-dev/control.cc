/*
 * Answers HTTP requests from the local machine with JSON, to inspect and steer a development gRPC
 * backend: its faults, its recorded calls, its data and whether it serves. Start opens a listener
 * that runs its own io_context on one thread. Each connection carries one request, which is read
 * in full, passed to Handle and answered before the connection closes. Handle picks a branch by
 * path and method and works through the pointers given to the constructor, so those objects must
 * outlive the listener thread. Stop joins that thread, after which no request is being handled.
 */
#include "tools/cascading-dev/control.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <thread>

#include "framework/log/process_log.h"

namespace qel::cascading_dev {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

// The position is the numeric gRPC code: 5 is NOT_FOUND, 14 is UNAVAILABLE. The limit of 16 in
// ReadGrpcCode matches the last entry, so a change here needs one there.
constexpr const char* kGrpcCodeNames[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

ControlServer::Answer Json(unsigned status, const json::value& v) {
  return {status, json::serialize(v)};
}

ControlServer::Answer Problem(unsigned status, const std::string& text) {
  return Json(status, json::object{{"error", text}});
}

// A gRPC status code given as its number or its name.
bool ReadGrpcCode(const json::value& v, grpc::StatusCode* out) {
  // Only JSON integers count as numbers: 5.0 is a double and "5" is a string that matches no name,
  // so both are refused. OK passes here and is turned down by the caller.
  if (v.is_int64() && v.as_int64() >= 0 && v.as_int64() <= 16) {
    *out = static_cast<grpc::StatusCode>(v.as_int64());
    return true;
  }
  if (!v.is_string()) return false;
  for (int i = 0; i <= 16; ++i) {
    if (v.as_string() == kGrpcCodeNames[i]) {
      *out = static_cast<grpc::StatusCode>(i);
      return true;
    }
  }
  return false;
}

// A cascading sub code given as its number (any int32 passes) or its name.
bool ReadSubCode(const json::value& v, int* out) {
  // The range is checked before the cast, so a larger number is refused and not cut to a different
  // code.
  if (v.is_int64() && v.as_int64() >= INT32_MIN && v.as_int64() <= INT32_MAX) {
    *out = static_cast<int>(v.as_int64());
    return true;
  }
  pb::ErrorCode code{};
  if (v.is_string() && pb::ErrorCode_Parse(std::string(v.as_string()), &code)) {
    *out = code;
    return true;
  }
  return false;
}

json::object RuleJson(const FaultRule& r) {
  json::object o{{"method", r.method},
                 {"times", r.times},
                 {"delay_ms", r.delay.count()},
                 {"message", r.message}};
  // A rule that only delays has no code and shows null. A sub code is shown as its number even if
  // it was posted by name.
  o["code"] =
      r.code ? json::value(kGrpcCodeNames[static_cast<int>(*r.code)]) : json::value(nullptr);
  o["sub_code"] = r.sub_code ? json::value(*r.sub_code) : json::value(nullptr);
  return o;
}

}  // namespace

// One thread runs every handler, so calls to Handle from connections never overlap, and a slow one
// holds up the others.
class ControlServer::Listener {
 public:
  explicit Listener(ControlServer* owner) : owner_(owner), acceptor_(ioc_) {}

  errors::Error Open(const std::string& host, int port) {
    boost::system::error_code ec;
    // make_address reads numeric addresses only and does no lookup, so localhost is translated by
    // hand.
    const auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return errors::Error::New("bad control address " + host);
    const asio::ip::tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
    acceptor_.open(endpoint.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec still holds the first failure when it
    // is reported.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return errors::Error::New("can not listen on control address " + host + ":" +
                                std::to_string(port) + ": " + ec.message());
    // Read back from the socket, because with port 0 the system picks the port.
    port_ = acceptor_.local_endpoint().port();
    // Must come before the thread starts: run() returns at once when no work is pending.
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  void Close() {
    // Posted so that the acceptor is touched only on the thread that uses it. Stopping the context
    // also abandons connections still in progress; the join then waits for a running handler to
    // end.
    asio::post(ioc_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      ioc_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;  // closed
      boost::system::error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec);
      // A peer from elsewhere gets no answer: its socket closes when this handler returns, and
      // accepting goes on.
      if (!peer_ec && peer.address().is_loopback())
        Serve(std::make_shared<beast::tcp_stream>(std::move(socket)));
      Accept();
    });
  }

  // The handlers hold the stream, buffer and request by shared_ptr, since these must live until
  // the asynchronous read and write complete. The connection closes when the last handler lets go
  // of the stream.
  void Serve(std::shared_ptr<beast::tcp_stream> stream) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<http::request<http::string_body>>();
    // One deadline for the read, the handling and the write together, so a silent client can not
    // hold its connection open.
    stream->expires_after(std::chrono::seconds(10));
    http::async_read(*stream, *buffer, *req,
                     [this, stream, buffer, req](beast::error_code ec, size_t) {
                       if (ec) return;
                       Answer answer;
                       // An exception that left this handler would come out of run() and end the
                       // process, so it becomes a 500 answer.
                       try {
                         answer = owner_->Handle(std::string(req->method_string()),
                                                 std::string(req->target()), req->body());
                       } catch (const std::exception& e) {
                         answer = Problem(500, e.what());
                       }
                       auto res = std::make_shared<http::response<http::string_body>>(
                           static_cast<http::status>(answer.status), req->version());
                       res->set(http::field::content_type, "application/json");
                       res->keep_alive(false);
                       res->body() = std::move(answer.body);
                       // Sets Content-Length from the body, so it has to follow the assignment
                       // above.
                       res->prepare_payload();
                       http::async_write(*stream, *res, [stream, res](beast::error_code, size_t) {
                         beast::error_code ignored;
                         stream->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                       });
                     });
  }

  ControlServer* owner_;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  int port_ = 0;
};

ControlServer::ControlServer(DevServer* server, FaultInjector* faults, CallJournal* journal,
                             Model* model, Seed seed)
    : server_(server), faults_(faults), journal_(journal), model_(model), seed_(std::move(seed)) {}

// The listener thread calls Handle on this object, so it has to end before the members go.
ControlServer::~ControlServer() { Stop(); }

errors::Error ControlServer::Start(const std::string& host, int port) {
  if (!IsLoopbackHost(host))
    return errors::Error::New("the control surface listens on loopback only, not on " + host);
  auto listener = std::make_unique<Listener>(this);
  if (errors::Error e = listener->Open(host, port)) return e;
  // Stored only after Open succeeded; after a failed start port() still gives 0 and Stop has
  // nothing to do.
  listener_ = std::move(listener);
  log::Info("control surface listening",
            {{"address", host + ":" + std::to_string(listener_->port())}});
  return {};
}

int ControlServer::port() const { return listener_ ? listener_->port() : 0; }

void ControlServer::Stop() {
  if (!listener_) return;
  listener_->Close();
  listener_.reset();
}

ControlServer::Answer ControlServer::Handle(const std::string& method, const std::string& target,
                                            const std::string& body) {
  // Cuts the query, so "/calls?x=1" is handled as "/calls". Without a question mark find gives
  // npos and the whole target stays.
  const std::string path = target.substr(0, target.find('?'));
  if (path == "/health" && method == "GET") {
    return Json(200, json::object{{"serving", server_->serving()}, {"port", server_->port()}});
  }
  if (path == "/faults" && method == "GET") {
    json::array rules;
    for (const FaultRule& r : faults_->Pending()) rules.push_back(RuleJson(r));
    return Json(200, rules);
  }
  if (path == "/faults" && method == "DELETE") {
    faults_->Clear();
    return Json(200, json::object{{"ok", true}});
  }
  if (path == "/faults" && method == "POST") {
    boost::system::error_code ec;
    // The overload with an error code lets malformed JSON end in a 400; a thrown exception would
    // be answered with 500.
    const json::value v = json::parse(body, ec);
    if (ec || !v.is_object()) return Problem(400, "the body must be a JSON object");
    const json::object& o = v.as_object();
    // Fields missing from the body keep the defaults of FaultRule. The rule is added only after
    // every check has passed, so a refused request changes nothing.
    FaultRule rule;
    const json::value* m = o.if_contains("method");
    if (m == nullptr || !m->is_string() || m->as_string().empty())
      return Problem(400, "method is required");
    rule.method = std::string(m->as_string());
    if (const json::value* t = o.if_contains("times")) {
      if (!t->is_int64()) return Problem(400, "times must be an integer");
      rule.times = static_cast<int>(t->as_int64());
    }
    if (const json::value* d = o.if_contains("delay_ms")) {
      if (!d->is_int64() || d->as_int64() < 0)
        return Problem(400, "delay_ms must be a non-negative integer");
      rule.delay = std::chrono::milliseconds(d->as_int64());
    }
    // A null code counts as absent, and so does a null sub_code, which lets a rule listed by GET
    // be posted back. A null in one of the other fields is refused.
    if (const json::value* c = o.if_contains("code"); c != nullptr && !c->is_null()) {
      grpc::StatusCode code{};
      if (!ReadGrpcCode(*c, &code) || code == grpc::StatusCode::OK) {
        return Problem(400, "code must be a failing gRPC status code, by number or name");
      }
      rule.code = code;
    }
    if (const json::value* s = o.if_contains("sub_code"); s != nullptr && !s->is_null()) {
      int sub = 0;
      if (!ReadSubCode(*s, &sub))
        return Problem(400, "sub_code must be a number or an ErrorCode name");
      rule.sub_code = sub;
    }
    if (const json::value* msg = o.if_contains("message")) {
      if (!msg->is_string()) return Problem(400, "message must be a string");
      rule.message = std::string(msg->as_string());
    }
    if (!rule.code && rule.sub_code) return Problem(400, "a sub_code needs a code");
    // These checks need all fields read. A method with a delay_ms of 200 is enough for a rule,
    // while a method alone, or with a delay of 0, would have no effect and is refused.
    if (!rule.code && rule.delay.count() == 0)
      return Problem(400, "a fault needs a code or a delay_ms");
    log::Info("fault added", {{"method", rule.method}, {"times", std::to_string(rule.times)}});
    faults_->Add(rule);
    return Json(200, json::object{{"ok", true}});
  }
  if (path == "/calls" && method == "GET") {
    json::object calls;
    for (const auto& [name, entry] : journal_->Snapshot()) {
      boost::system::error_code ec;
      json::value request = json::parse(entry.last_request_json, ec);
      // Text that does not parse as JSON is shown as a plain string, so one odd entry does not
      // spoil the whole answer.
      if (ec) request = entry.last_request_json;
      calls[name] = json::object{{"count", entry.count},
                                 {"last_request", request},
                                 {"last_lang", entry.last_lang},
                                 {"last_traceparent", entry.last_traceparent},
                                 {"cancelled", entry.cancelled}};
    }
    return Json(200, calls);
  }
  if (path == "/calls" && method == "DELETE") {
    journal_->Clear();
    return Json(200, json::object{{"ok", true}});
  }
  // The control surface has its own port and thread, so it can still take the restore request
  // after the drop.
  if (path == "/server/drop" && method == "POST") {
    server_->Drop();
    return Json(200, json::object{{"serving", false}});
  }
  if (path == "/server/restore" && method == "POST") {
    if (errors::Error e = server_->Restore()) return Problem(500, e.Text());
    return Json(200, json::object{{"serving", true}});
  }
  if (path == "/reset" && method == "POST") {
    // Data, faults and journal go back together. This branch does not call the server, so a
    // dropped one needs /server/restore as well.
    model_->Reset(seed_);
    faults_->Clear();
    journal_->Clear();
    log::Info("reset to the seed data");
    return Json(200, json::object{{"ok", true}});
  }
  // Also reached by a known path with a method it does not take, such as PUT on /faults.
  return Problem(404, "no control endpoint " + method + " " + path);
}

}  // namespace qel::cascading_dev
