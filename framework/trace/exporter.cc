/*
 * Turns the tracer's settings into one exporter and carries batches of finished spans through it.
 * NewExporter picks the implementation by lower-cased batcher name and refuses settings it cannot
 * use. After that each batch goes through Export, which encodes it with the stored Resource and
 * then writes it to a file, posts it over a kept HTTP connection or makes one gRPC call. The
 * network paths wait in short slices and look at the Deadline in between, so a stop set while a
 * request is out takes effect. Failures come back as an Outcome whose retryable flag tells whether
 * sending the batch again may help.
 */
#include "framework/trace/exporter.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "framework/text/ascii.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace qel::trace {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Outcome = Exporter::Outcome;
namespace otlp_collector = opentelemetry::proto::collector::trace::v1;

Outcome Failed(std::string error, bool retryable) {
  return Outcome{false, retryable, std::move(error)};
}

errors::Error Refuse(std::string_view why) {
  return errors::Error::New(fmt::format("setting Telemetry: {}", why));
}

// `file`: the OTLP JSON of each batch as one line appended to a file.
class FileExporter final : public Exporter {
 public:
  // Takes ownership of an open, non-null `file`; the destructor closes it.
  FileExporter(std::FILE* file, Resource resource) : file_(file), resource_(std::move(resource)) {}
  ~FileExporter() override { std::fclose(file_); }

  Outcome Export(std::span<const Span> spans, const Deadline&) override {
    std::string line = EncodeOtlpJson(spans, resource_);
    line.push_back('\n');
    // The flush makes a write error that stdio's buffer would hold back show up in this batch's
    // outcome rather than a later one.
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
      return Failed(std::strerror(errno), true);
    }
    return Outcome{true, false, {}};
  }

 private:
  std::FILE* file_;
  Resource resource_;
};

// One HTTP/1.1 connection to a collector, kept open between batches; every
// operation is bounded by the batch's deadline. Runs on the export thread
// with an event loop of its own.
class HttpPoster {
 public:
  HttpPoster(std::string host, std::string port, std::string target,
             std::map<std::string, std::string> headers)
      : host_(std::move(host)),
        port_(std::move(port)),
        target_(std::move(target)),
        headers_(std::move(headers)) {}

  Outcome Post(std::string_view content_type, std::string body, const Deadline& deadline) {
    // Read before Try, which opens and closes the socket itself; afterwards it would no longer
    // tell whether the connection was an old one.
    const bool reused = stream_.socket().is_open();
    bool answered = false;
    Outcome out = Try(content_type, body, deadline, answered);
    // A kept connection the collector closed meanwhile fails at once: one
    // more try on a new one.
    if (!out.ok && reused && !answered && !deadline.Passed()) {
      // The failed Try closed the socket, so this one resolves and connects anew, within what is
      // left of the same deadline.
      out = Try(content_type, body, deadline, answered);
    }
    return out;
  }

 private:
  // Runs the operation `start` begins until it completes or `deadline`
  // passes (which closes the connection and so ends it).
  template <class Start>
  boost::system::error_code Await(Start start, const Deadline& deadline) {
    // would_block stands for "still running": the handler overwrites it with the real result,
    // success included.
    boost::system::error_code result = asio::error::would_block;
    // An io_context that ran out of work stays stopped, and run_until would return at once without
    // serving the new operation.
    io_.restart();
    start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
    // In slices, so a stop that comes meanwhile is seen.
    while (result == asio::error::would_block && !deadline.Passed()) {
      io_.run_until(deadline.Next());
      if (io_.stopped()) break;
    }
    if (result == asio::error::would_block) {
      resolver_.cancel();
      Close();
      io_.restart();
      // The handler writes to `result` in this frame, and the operation uses objects that live in
      // Try, so the aborted operation has to run to its end before either goes away.
      io_.run();
      // Replaces whatever the drain left in `result`, so the caller reports a timeout. A deadline
      // already past on entry ends here too.
      result = asio::error::timed_out;
    }
    return result;
  }

  void Close() {
    // Errors do not matter here, as the peer may be gone already. What counts is that is_open() is
    // false afterwards, which makes the next Try connect again.
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  // `answered`: the collector answered (the failure is its status).
  Outcome Try(std::string_view content_type, const std::string& body, const Deadline& deadline,
              bool& answered) {
    boost::system::error_code ec;
    // A kept connection skips both the lookup and the connect. All steps of one Try share a single
    // deadline; none gets a time limit of its own.
    if (!stream_.socket().is_open()) {
      tcp::resolver::results_type endpoints;
      ec = Await(
          [&](auto handler) {
            resolver_.async_resolve(host_, port_,
                                    [&endpoints, handler](boost::system::error_code e,
                                                          tcp::resolver::results_type r) mutable {
                                      endpoints = std::move(r);
                                      handler(e);
                                    });
          },
          deadline);
      if (ec) return Failed("resolve " + host_ + ": " + ec.message(), true);
      ec = Await(
          [&](auto handler) {
            // Tries the resolved addresses in turn until one accepts, so a name with an IPv6 and
            // an IPv4 address works when the collector listens on just one.
            asio::async_connect(stream_.socket(), endpoints,
                                [handler](boost::system::error_code e,
                                          const tcp::endpoint&) mutable { handler(e); });
          },
          deadline);
      if (ec) {
        // A failed connect can leave the socket open, and the next batch would take it for a
        // usable connection.
        Close();
        return Failed("connect " + host_ + ":" + port_ + ": " + ec.message(), true);
      }
    }
    http::request<http::string_body> req{http::verb::post, target_, 11};
    req.set(http::field::host, host_ + ":" + port_);
    req.set(http::field::content_type, content_type);
    req.set(http::field::user_agent, "qel-bff-api trace exporter");
    // set() replaces a field of the same name, so a configured header wins over the ones above.
    for (const auto& [name, value] : headers_) req.set(name, value);
    // A copy, which leaves the caller's string whole for Post's second try.
    req.body() = body;
    // Derives Content-Length from the body, so the body has to be in place first.
    req.prepare_payload();
    ec = Await([&](auto handler) { http::async_write(stream_.socket(), req, handler); }, deadline);
    if (ec) {
      Close();
      return Failed("send: " + ec.message(), true);
    }
    http::response_parser<http::string_body> parser;
    // Caps the answer's body at 1 MiB (1 << 20 bytes); a longer one makes the read fail.
    parser.body_limit(1 << 20);
    ec = Await([&](auto handler) { http::async_read(stream_.socket(), buffer_, parser, handler); },
               deadline);
    if (ec) {
      Close();
      return Failed("answer: " + ec.message(), true);
    }
    // Set for any status once the whole answer is read, so Post does not at once repeat a request
    // the collector has judged.
    answered = true;
    const http::response<http::string_body>& res = parser.get();
    // Without this the next batch would start on a connection the collector has said it will
    // close.
    if (!res.keep_alive()) Close();
    const unsigned status = res.result_int();
    // Integer division: 200 to 299 give 2. Redirects are not followed, so a 301 is a failure that
    // is not retryable, like a 400, while a 503 is retryable.
    if (status / 100 == 2) return Outcome{true, false, {}};
    std::string error = fmt::format("status {}: {}", status, res.body().substr(0, 200));
    // Busy or failing collectors may take the batch later; a refusal of
    // the request itself stays one.
    return Failed(std::move(error), status == 408 || status == 429 || status >= 500);
  }

  // Declared before the resolver and the stream, which refer to it, so it is destroyed after them.
  asio::io_context io_{1};
  tcp::resolver resolver_{io_};
  // Operations go to its socket() directly, so tcp_stream's own timeouts play no part; Await alone
  // bounds the time.
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
  std::string host_;
  std::string port_;
  std::string target_;
  std::map<std::string, std::string> headers_;
};

// `otlphttp`, `zipkin`, `jaeger`: one POST per batch.
class HttpExporter final : public Exporter {
 public:
  using Encode = std::string (*)(std::span<const Span>, const Resource&);
  HttpExporter(std::string host, std::string port, std::string target,
               std::map<std::string, std::string> headers, std::string content_type, Encode encode,
               Resource resource)
      : poster_(std::move(host), std::move(port), std::move(target), std::move(headers)),
        content_type_(std::move(content_type)),
        encode_(encode),
        resource_(std::move(resource)) {}

  Outcome Export(std::span<const Span> spans, const Deadline& deadline) override {
    return poster_.Post(content_type_, encode_(spans, resource_), deadline);
  }

 private:
  HttpPoster poster_;
  std::string content_type_;
  Encode encode_;
  Resource resource_;
};

// `otlpgrpc`: TraceService/Export over a plaintext channel of its own.
class GrpcExporter final : public Exporter {
 public:
  GrpcExporter(const std::string& target, std::map<std::string, std::string> headers,
               Resource resource)
      : stub_(otlp_collector::TraceService::NewStub(
            grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))),
        headers_(std::move(headers)),
        resource_(std::move(resource)) {}

  Outcome Export(std::span<const Span> spans, const Deadline& deadline) override {
    otlp_collector::ExportTraceServiceRequest req;
    FillOtlpRequest(spans, resource_, &req);
    grpc::ClientContext ctx;
    // gRPC gets a system-clock deadline while Deadline uses the steady clock, so the time left is
    // carried over: 3 s left becomes system now plus 3 s. The value is fixed here; a stop that
    // comes later is caught by the loop below.
    ctx.set_deadline(std::chrono::system_clock::now() + (deadline.Get() - Clock::now()));
    // gRPC metadata keys have to be lower case: `X-Tenant` goes out as `x-tenant`.
    for (const auto& [name, value] : headers_) ctx.AddMetadata(text::AsciiLower(name), value);
    otlp_collector::ExportTraceServiceResponse resp;
    grpc::Status status;
    grpc::CompletionQueue cq;
    auto call = stub_->AsyncExport(&ctx, req, &cq);
    // gRPC fills `resp` and `status` before the event arrives, so both have to live until then.
    // This is the queue's sole event, which is why its tag is not examined.
    call->Finish(&resp, &status, &cq);
    // In slices, so a stop that comes meanwhile cancels the call.
    void* tag = nullptr;
    bool ok = false;
    bool cancelled = false;
    for (;;) {
      const auto next = std::chrono::system_clock::now() + (deadline.Next() - Clock::now());
      if (cq.AsyncNext(&tag, &ok, next) == grpc::CompletionQueue::GOT_EVENT) break;
      if (!cancelled && deadline.Passed()) {
        // Cancelling does not end the wait: the loop leaves only on the Finish event, after which
        // `status` may be read.
        ctx.TryCancel();
        cancelled = true;
      }
    }
    // A completion queue must be shut down and emptied before it is destroyed; Next returns false
    // once nothing is left.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    if (status.ok()) return Outcome{true, false, {}};
    bool retryable = false;
    // CANCELLED includes the loop's own TryCancel. A code such as INVALID_ARGUMENT falls to the
    // default and is not retryable.
    switch (status.error_code()) {
      case grpc::StatusCode::UNAVAILABLE:
      case grpc::StatusCode::DEADLINE_EXCEEDED:
      case grpc::StatusCode::RESOURCE_EXHAUSTED:
      case grpc::StatusCode::ABORTED:
      case grpc::StatusCode::CANCELLED:
      case grpc::StatusCode::OUT_OF_RANGE:
      case grpc::StatusCode::DATA_LOSS:
        retryable = true;
        break;
      default:
        break;
    }
    return Failed(
        fmt::format("status {}: {}", static_cast<int>(status.error_code()), status.error_message()),
        retryable);
  }

 private:
  std::unique_ptr<otlp_collector::TraceService::Stub> stub_;
  std::map<std::string, std::string> headers_;
  Resource resource_;
};

struct HttpUrl {
  std::string host;
  std::string port;
  std::string path;
};

// An http:// URL, or host:port, which is taken as http://host:port.
errors::Result<HttpUrl> ParseHttpEndpoint(const std::string& endpoint) {
  std::string text = endpoint;
  // Has to come before parsing: `localhost:4318` on its own would parse as the scheme `localhost`
  // with the path `4318`.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = boost::urls::parse_uri(text);
  if (!url) return {{}, Refuse(fmt::format("Endpoint \"{}\" is not a URL", endpoint))};
  if (url->scheme() != "http") {
    return {{},
            Refuse(fmt::format("Endpoint \"{}\": only http:// collectors are supported (run a "
                               "local collector to reach an https one)",
                               endpoint))};
  }
  HttpUrl out;
  out.host = std::string(url->host());
  // host() keeps the brackets of `[::1]`, but the resolver takes the bare address `::1`.
  if (out.host.size() >= 2 && out.host.front() == '[')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = url->has_port() ? std::string(url->port()) : "80";
  out.path = std::string(url->encoded_path());
  if (out.host.empty()) return {{}, Refuse(fmt::format("Endpoint \"{}\" names no host", endpoint))};
  return {std::move(out), errors::Error()};
}

}  // namespace

errors::Result<std::unique_ptr<Exporter>> NewExporter(const Options& o) {
  Resource resource{o.service_name};
  // Used for comparison alone: `Zipkin` is accepted, and the refusal at the end quotes the setting
  // as it was written.
  const std::string batcher = text::AsciiLower(o.batcher);
  if (batcher == "file") {
    // Append mode keeps the batches already in the file; `e` closes the descriptor on exec, so
    // child programs do not inherit it.
    std::FILE* file = std::fopen(o.endpoint.c_str(), "ae");
    if (file == nullptr) {
      return {nullptr, Refuse(fmt::format("cannot open Endpoint \"{}\" for the file batcher: {}",
                                          o.endpoint, std::strerror(errno)))};
    }
    return {std::make_unique<FileExporter>(file, std::move(resource)), errors::Error()};
  }
  if (batcher == "otlpgrpc") {
    std::string target = o.endpoint;
    if (const size_t scheme = target.find("://"); scheme != std::string::npos) {
      if (target.substr(0, scheme) != "http") {
        return {nullptr, Refuse(fmt::format("Endpoint \"{}\": the otlpgrpc batcher takes host:port "
                                            "of a plaintext collector",
                                            o.endpoint))};
      }
      target = target.substr(scheme + 3);
    }
    return {std::make_unique<GrpcExporter>(target, o.headers, std::move(resource)),
            errors::Error()};
  }
  struct Kind {
    std::string_view name;
    std::string_view default_path;
    std::string_view content_type;
    HttpExporter::Encode encode;
  };
  // `name` has to be in lower case, since it is compared with the lower-cased setting.
  static constexpr Kind kKinds[] = {
      {"otlphttp", "/v1/traces", "application/json", &EncodeOtlpJson},
      {"zipkin", "/api/v2/spans", "application/json", &EncodeZipkinJson},
      {"jaeger", "/api/traces", "application/x-thrift", &EncodeJaegerThrift},
  };
  for (const Kind& k : kKinds) {
    if (batcher != k.name) continue;
    errors::Result<HttpUrl> url = ParseHttpEndpoint(o.endpoint);
    if (url.error) return {nullptr, url.error};
    std::string path = url.value.path;
    if (k.name == "otlphttp" && !o.otlp_http_path.empty()) path = o.otlp_http_path;
    if (path.empty() || path == "/") path = std::string(k.default_path);
    // front() needs a non-empty string, which the default above ensures.
    if (path.front() != '/') path.insert(path.begin(), '/');
    std::map<std::string, std::string> headers;
    if (k.name == "otlphttp") headers = o.headers;
    return {
        std::make_unique<HttpExporter>(url.value.host, url.value.port, path, std::move(headers),
                                       std::string(k.content_type), k.encode, std::move(resource)),
        errors::Error()};
  }
  return {nullptr, Refuse(fmt::format("Batcher \"{}\" is not one of jaeger, zipkin, otlpgrpc, "
                                      "otlphttp, file",
                                      o.batcher))};
}

}  // namespace qel::trace
