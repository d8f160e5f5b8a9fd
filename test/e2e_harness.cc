/*
 * Starts the dev backend and, if wanted, the service as child processes on free loopback ports,
 * and gives tests a client for both. Stack::Start makes a temporary directory and has Launch start
 * the backend first, then write the service's config with the backend's port and start the
 * service. Requests to the service go over HTTP/1.1 or HTTP/2, while Control talks to the
 * backend's control port, where faults, resets and the call journal live. Failures come back as
 * Error values, with the end of the child's log when a start failed. Destroying the Stack stops
 * both children and removes the directory.
 */
#include "test/e2e_harness.h"

#include <errno.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qel::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using errors::Error;
using std::chrono::milliseconds;

constexpr int kStartAttempts = 3;

std::string FromEnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset, so the fallback applies.
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string DefaultBackendBinary() {
  return FromEnvOr("QEL_CASCADING_DEV_BIN", QEL_E2E_BACKEND_BIN);
}
std::string DefaultServiceBinary() { return FromEnvOr("QEL_BFF_API_BIN", QEL_E2E_SERVICE_BIN); }

// A port nobody listens on at this moment. Another process may take it before
// the child binds it; a failed start is therefore tried again with new ports.
int FreePort() {
  asio::io_context ioc;
  // Binding to port 0 lets the kernel choose a free port. The acceptor closes on return, which
  // releases the port for the child.
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string ReadFile(const std::filesystem::path& path) {
  // A file that can not be opened reads as an empty string, so a log that does not exist yet is no
  // error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Tail(const std::string& text, size_t n = 3000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// Starts `argv` in `dir` with standard output and error going to `log`.
errors::Result<int> Spawn(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                          const std::filesystem::path& log) {
  // The argument array and both path strings are built before the fork, since allocating memory in
  // the child could hang on a lock that another thread held. The pointers refer to the strings in
  // argv, which outlive the exec.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string dir_text = dir.string();
  const std::string log_text = log.string();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return {0, Error::New("fork failed")};
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the parent may run threads.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, its death signal will not come any more. A
    // changed parent pid shows this, and the child ends instead of running on alone.
    if (getppid() != parent) _exit(126);
    // The signal mask survives exec. Clearing it makes sure that a SIGTERM blocked in the calling
    // thread still reaches the new program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The log is opened before chdir, so a relative log path refers to the caller's directory.
    // Appending lets the two streams share the file without overwriting each other.
    const int fd = open(log_text.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || chdir(dir_text.c_str()) != 0) _exit(126);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    execv(args[0], args.data());
    // execv returns only when it failed. The parent learns of it through Exited, as a child that
    // ended during start.
    _exit(127);
  }
  return {pid, {}};
}

// Reaps the child when it has ended; true then (and when it was reaped already).
bool Exited(int pid) {
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. ECHILD means
  // that it was reaped before.
  const pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

bool Accepts(int port) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  // A connection that succeeds is proof enough that the port is being listened on; the socket
  // closes again on return.
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  return !ec;
}

// Sets `pid` to 0 when the process ended, so that it is not signalled again.
Error WaitAccepting(int& pid, const std::vector<int>& ports,
                    std::chrono::steady_clock::time_point deadline, const std::string& what,
                    const std::filesystem::path& log) {
  for (;;) {
    // The exit is checked before the ports: if another process took the port, the child may have
    // ended while that other process accepts connections in its place.
    if (Exited(pid)) {
      pid = 0;
      return Error::New(what + " exited during start:\n" + Tail(ReadFile(log)));
    }
    bool all = true;
    for (int port : ports) all = all && Accepts(port);
    if (all) return {};
    // The deadline is looked at only after the ports were tried, so they get at least one try even
    // when an earlier step used up the time.
    if (std::chrono::steady_clock::now() > deadline) {
      return Error::New(what + " did not accept connections in time:\n" + Tail(ReadFile(log)));
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
}

void StopProcess(int pid) {
  // The check for 0 matters beyond saving work: kill with pid 0 would signal the test's own
  // process group.
  if (pid <= 0 || Exited(pid)) return;
  kill(pid, SIGTERM);
  // The child gets 5 seconds to end by itself. After SIGKILL the waitpid may block, because the
  // end is then certain and the child still has to be reaped.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (Exited(pid)) return;
    std::this_thread::sleep_for(milliseconds(20));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

Error Expect200(const errors::Result<HttpResponse>& r, std::string_view what) {
  // A transport error comes before the status, because the response holds nothing useful then.
  if (r.error) return r.error;
  if (r.value.status != 200) {
    return Error::New(std::string(what) + " answered " + std::to_string(r.value.status) + ": " +
                      r.value.body);
  }
  return {};
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  // Names compare without regard to case, and the first match wins. A field that is absent and one
  // with an empty value both give "".
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return "";
}

boost::json::value HttpResponse::Json() const {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  // A body that does not parse becomes JSON null, the same value that the text "null" gives;
  // callers that care have to look at the body.
  return ec ? boost::json::value(nullptr) : v;
}

errors::Result<HttpResponse> HttpDo(int port, std::string_view method, std::string_view target,
                                    const std::string& body, const Headers& headers,
                                    milliseconds timeout) {
  errors::Result<HttpResponse> out;
  // One connection carries one exchange. Beast's stream timeouts act only on asynchronous
  // operations, hence the callback chain although the function itself blocks.
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    http::request<http::string_body> req;
    req.version(11);
    req.method_string(method);
    req.target(target);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // insert keeps repeated names as separate fields, where set would replace the earlier one.
    for (const auto& [name, value] : headers) req.insert(name, value);
    req.body() = body;
    // Sets Content-Length. A POST, PUT or PATCH without a body announces length 0, while a GET
    // without a body sends no length at all.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
      req.prepare_payload();
    http::response_parser<http::string_body> parser;
    // Raises the parser's own limit to 64 MiB, so that a large answer is not refused by the
    // client.
    parser.body_limit(64 * 1024 * 1024);
    beast::flat_buffer buffer;
    beast::error_code result;
    // The timer is set once, so connecting, writing and reading share the one timeout.
    stream.expires_after(timeout);
    stream.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)},
                         [&](beast::error_code ec) {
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
    // run() returns when the chain has ended, by success, error or timeout. The callbacks hold
    // references to the locals above, which stay alive until then.
    ioc.run();
    if (result) {
      out.error =
          Error::New(std::string(method) + " " + std::string(target) + ": " + result.message());
      return out;
    }
    const auto& res = parser.get();
    out.value.status = res.result_int();
    for (const auto& field : res)
      out.value.headers.emplace_back(field.name_string(), field.value());
    out.value.body = res.body();
  } catch (const std::exception& e) {
    out.error = Error::New(std::string(method) + " " + std::string(target) + ": " + e.what());
  }
  return out;
}

namespace {

// One HTTP/2 exchange with prior knowledge, on a blocking socket.
struct H2Exchange {
  HttpResponse response;
  // Borrowed from the caller; it has to outlive the session that reads from it.
  const std::string* body = nullptr;
  size_t body_sent = 0;
  bool closed = false;
  uint32_t close_code = 0;

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* self) {
    auto* ex = static_cast<H2Exchange*>(self);
    // Header fields of other frame types are skipped, so the response holds only what came in
    // HEADERS frames.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      // An interim answer (1xx) is followed by the final one.
      ex->response.status = static_cast<unsigned>(std::stoul(v));
      ex->response.headers.clear();
    } else {
      ex->response.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len,
                    void* self) {
    static_cast<H2Exchange*>(self)->response.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  // The stream id can be ignored because the session opens a single stream. closed is what ends
  // the loop in Http2Do.
  static int OnClose(nghttp2_session*, int32_t, uint32_t code, void* self) {
    auto* ex = static_cast<H2Exchange*>(self);
    ex->closed = true;
    ex->close_code = code;
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* self) {
    auto* ex = static_cast<H2Exchange*>(self);
    // nghttp2 calls this until it sees the EOF flag. With room for 16384 bytes, a body of 20000
    // goes out as 16384 and then 3616, and the second call sets the flag.
    const size_t n = std::min(length, ex->body->size() - ex->body_sent);
    std::memcpy(buf, ex->body->data() + ex->body_sent, n);
    ex->body_sent += n;
    if (ex->body_sent == ex->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

errors::Result<HttpResponse> Http2Do(int port, std::string_view method, std::string_view target,
                                     const std::string& body, const Headers& headers,
                                     milliseconds timeout) {
  const std::string what = std::string(method) + " " + std::string(target) + " (HTTP/2): ";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {HttpResponse{}, Error::New(what + std::strerror(errno))};
  // Frees the session and closes the socket on each way out of the function, including the early
  // error returns.
  struct Closer {
    int fd;
    nghttp2_session* session = nullptr;
    ~Closer() {
      if (session != nullptr) nghttp2_session_del(session);
      ::close(fd);
    }
  } closer{fd};
  // Splits milliseconds into seconds and microseconds: 10500 ms becomes 10 s and 500000 us. The
  // limit applies to each send or receive call, not to the exchange as a whole.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return {HttpResponse{}, Error::New(what + std::strerror(errno))};
  }
  H2Exchange ex;
  ex.body = &body;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, H2Exchange::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, H2Exchange::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, H2Exchange::OnClose);
  // The session keeps its own copy of the callbacks, so they can be deleted right away. &ex is
  // handed to each callback as `self`.
  nghttp2_session_client_new(&closer.session, callbacks, &ex);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_session* session = closer.session;
  // HTTP/2 requires the client's SETTINGS frame ahead of its other frames, so it is queued before
  // the request.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  // Pseudo-headers first, then the fields in lower case; HTTP/1.1's
  // connection fields have no place in HTTP/2, and Host is :authority.
  std::string authority = "127.0.0.1:" + std::to_string(port);
  // Owns the lower-cased names and the values. The nghttp2_nv entries below only point into these
  // strings, so the list must not change once they are built.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : headers) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "host") {
      authority = value;
    } else if (lower != "connection" && lower != "keep-alive" && lower != "transfer-encoding" &&
               lower != "upgrade" && lower != "proxy-connection") {
      fields.emplace_back(std::move(lower), value);
    }
  }
  // The same rule as in HttpDo, so that both protocols announce the body length in the same cases.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    fields.emplace_back("content-length", std::to_string(body.size()));
  }
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  std::vector<nghttp2_nv> nva = {nv(":method", method), nv(":path", target),
                                 nv(":scheme", "http"), nv(":authority", authority)};
  for (const auto& [n, v] : fields) nva.push_back(nv(n, v));
  nghttp2_data_provider provider{};
  provider.read_callback = H2Exchange::ReadBody;
  // A null provider ends the stream with the headers. The name and value flags are NONE, so
  // nghttp2 copies the strings during this call.
  if (nghttp2_submit_request(session, nullptr, nva.data(), nva.size(),
                             body.empty() ? nullptr : &provider, nullptr) < 0) {
    return {HttpResponse{}, Error::New(what + "the request was refused by the codec")};
  }
  uint8_t in[16384];
  while (!ex.closed) {
    // Everything queued is sent before the blocking receive; otherwise the server could be waiting
    // for the request while this side waits for the answer.
    for (;;) {
      const uint8_t* out = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &out);
      if (n < 0) return {HttpResponse{}, Error::New(what + nghttp2_strerror(static_cast<int>(n)))};
      if (n == 0) break;
      for (ssize_t sent = 0; sent < n;) {
        // send may take only a part, hence the loop. MSG_NOSIGNAL turns a closed connection into
        // an error instead of a SIGPIPE that would end the test program.
        const ssize_t w = ::send(fd, out + sent, n - sent, MSG_NOSIGNAL);
        if (w <= 0) return {HttpResponse{}, Error::New(what + std::strerror(errno))};
        sent += w;
      }
    }
    // Sending can close the stream as well, and a receive after that could wait for data that does
    // not come.
    if (ex.closed) break;
    const ssize_t r = ::recv(fd, in, sizeof in, 0);
    if (r == 0) return {HttpResponse{}, Error::New(what + "end of stream")};
    if (r < 0) return {HttpResponse{}, Error::New(what + std::strerror(errno))};
    // This runs the H2Exchange callbacks. It may also queue replies, such as the SETTINGS
    // acknowledgement, which the next pass sends.
    if (nghttp2_session_mem_recv(session, in, static_cast<size_t>(r)) < 0) {
      return {HttpResponse{}, Error::New(what + "protocol error")};
    }
  }
  // Status 0 means that the stream closed before an answer arrived; the close code is then the
  // only explanation there is.
  if (ex.response.status == 0) {
    return {HttpResponse{},
            Error::New(what + "stream reset, code " + std::to_string(ex.close_code))};
  }
  return {std::move(ex.response), Error()};
}

// The route tests speak HTTP/2 to the service when QEL_E2E_HTTP2 is set.
bool OverHttp2() {
  const char* v = std::getenv("QEL_E2E_HTTP2");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace

// Fills in the binaries, then tries the whole start up to kStartAttempts times, with new ports and
// a new directory each time. A missing binary or directory returns at once, since trying again
// would not help. The Stack of a failed try is destroyed, which cleans up after it.
errors::Result<std::unique_ptr<Stack>> Stack::Start(StackOptions options) {
  if (options.backend_binary.empty()) options.backend_binary = DefaultBackendBinary();
  if (options.start_service && options.service_binary.empty())
    options.service_binary = DefaultServiceBinary();
  if (options.backend_binary.empty())
    return {nullptr, Error::New("no dev backend binary is known")};
  if (options.start_service && options.service_binary.empty()) {
    return {nullptr, Error::New("no service binary is known")};
  }
  // The backend starts in the temporary directory, where a relative path would point elsewhere.
  if (!options.seed_file.empty())
    options.seed_file = std::filesystem::absolute(options.seed_file).string();
  Error last;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    std::unique_ptr<Stack> stack(new Stack());
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-e2e-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
      return {nullptr, Error::New("can not make a temporary directory")};
    stack->dir_ = pattern;
    last = stack->Launch(options);
    if (!last) return {std::move(stack), {}};
  }
  return {nullptr, last};
}

Error Stack::Launch(const StackOptions& o) {
  // A single deadline covers both programs, so a slow backend leaves less time for the service.
  const auto deadline = std::chrono::steady_clock::now() + o.start_timeout;
  backend_port_ = FreePort();
  control_port_ = FreePort();
  std::vector<std::string> backend_argv = {
      o.backend_binary, "--listen", "127.0.0.1:" + std::to_string(backend_port_), "--control",
      "127.0.0.1:" + std::to_string(control_port_)};
  if (!o.seed_file.empty()) {
    backend_argv.push_back("--seed");
    backend_argv.push_back(o.seed_file);
  }
  // The caller's arguments come last, behind the addresses and the seed.
  backend_argv.insert(backend_argv.end(), o.backend_args.begin(), o.backend_args.end());
  errors::Result<int> backend = Spawn(backend_argv, dir_, dir_ / "backend.log");
  if (backend.error) return backend.error;
  backend_pid_ = backend.value;
  // The backend has to accept connections on both ports before the service, whose config points at
  // it, is started.
  if (Error e = WaitAccepting(backend_pid_, {backend_port_, control_port_}, deadline,
                              "qel-cascading-dev", dir_ / "backend.log")) {
    Stop();
    return e;
  }
  // Without the service, service_port_ is not assigned here, so only the control calls have
  // something to talk to.
  if (!o.start_service) return {};

  service_port_ = FreePort();
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the service reads it. extra_config is appended at the top level of the YAML and needs
  // its own indentation.
  std::ofstream(config_path()) << "Name: qel-bff-api\n"
                               << "Host: 127.0.0.1\n"
                               << "Port: " << service_port_ << "\n"
                               << "Timeout: " << o.timeout_ms << "\n"
                               << "MaxBytes: " << o.max_bytes << "\n"
                               << "Log:\n  Mode: console\n  Encoding: plain\n  Level: "
                               << o.log_level << "\n"
                               << "DevServer:\n  Enabled: false\n"
                               << "cascading-grpc:\n"
                               << "  name: cascading\n"
                               << "  target: 127.0.0.1:" << backend_port_ << "\n"
                               << "  insecure: true\n"
                               << "  retry:\n    retries: " << o.retries
                               << "\n    interval: " << o.retry_interval << "\n"
                               << "  MaxCallRecvMsgSize: 16777216\n"
                               << "  MaxCallSendMsgSize: 16777216\n"
                               << "ping-client-interval: " << o.ping_interval << "\n"
                               << "lang: " << o.lang << "\n"
                               << o.extra_config << "\n";
  errors::Result<int> service =
      Spawn({o.service_binary, "-f", config_path().string()}, dir_, dir_ / "service.log");
  if (service.error) {
    Stop();
    return service.error;
  }
  service_pid_ = service.value;
  if (Error e = WaitAccepting(service_pid_, {service_port_}, deadline, "qel-bff-api",
                              dir_ / "service.log")) {
    Stop();
    return e;
  }
  return {};
}

Stack::~Stack() {
  Stop();
  // Setting QEL_E2E_KEEP, even to an empty value, keeps the directory with the config and both
  // logs. Errors while removing it are ignored, because a destructor must not throw.
  if (!dir_.empty() && std::getenv("QEL_E2E_KEEP") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void Stack::Stop() {
  // The service stops first, so it does not lose its backend while it still runs. Setting the pids
  // to 0 makes a second call harmless, as when the destructor follows a failed Launch.
  StopProcess(service_pid_);
  service_pid_ = 0;
  StopProcess(backend_pid_);
  backend_pid_ = 0;
}

errors::Result<HttpResponse> Stack::Request(std::string_view method, std::string_view target,
                                            const std::string& body, const Headers& headers) const {
  // Chosen anew for each request from the environment; the HTTP/2 path has its timeout of 10
  // seconds spelled out here.
  if (OverHttp2()) return Http2Do(service_port_, method, target, body, headers, std::chrono::seconds(10));
  return HttpDo(service_port_, method, target, body, headers);
}

errors::Result<HttpResponse> Stack::Get(std::string_view target, const Headers& headers) const {
  return Request("GET", target, "", headers);
}

errors::Result<HttpResponse> Stack::SendJson(std::string_view method, std::string_view target,
                                             const std::string& json,
                                             const Headers& headers) const {
  // The headers are copied because the caller's list is const. Content-Type is added behind them
  // and does not replace one that the caller passed.
  Headers all = headers;
  all.emplace_back("Content-Type", "application/json");
  return Request(method, target, json, all);
}

errors::Result<HttpResponse> Stack::Control(std::string_view method, std::string_view target,
                                            const std::string& body) const {
  // Control requests stay on HTTP/1.1 whatever QEL_E2E_HTTP2 says.
  return HttpDo(control_port_, method, target, body);
}

Error Stack::InjectFault(const std::string& rule_json) const {
  // The rule is passed on as it is; an answer other than 200 becomes an error that quotes the
  // response body.
  return Expect200(Control("POST", "/faults", rule_json), "POST /faults");
}
Error Stack::DropBackend() const {
  return Expect200(Control("POST", "/server/drop"), "POST /server/drop");
}
Error Stack::RestoreBackend() const {
  return Expect200(Control("POST", "/server/restore"), "POST /server/restore");
}
Error Stack::ResetBackend() const { return Expect200(Control("POST", "/reset"), "POST /reset"); }
Error Stack::ClearBackendCalls() const {
  return Expect200(Control("DELETE", "/calls"), "DELETE /calls");
}

errors::Result<boost::json::value> Stack::BackendCalls() const {
  errors::Result<HttpResponse> r = Control("GET", "/calls");
  if (Error e = Expect200(r, "GET /calls")) return {nullptr, e};
  // A body that is not JSON gives null without an error, so callers check the kind of value before
  // they use it.
  return {r.value.Json(), {}};
}

std::string Stack::ServiceLog() const { return ReadFile(dir_ / "service.log"); }
std::string Stack::BackendLog() const { return ReadFile(dir_ / "backend.log"); }

std::string Stack::ServiceLogWith(std::string_view text) const {
  std::string log = ServiceLog();
  // A log line may reach the file after the answer reached the client, so the file is read again
  // every 10 ms, up to 500 times, about 5 seconds. The log is returned whether or not the text
  // appeared.
  for (int i = 0; i < 500 && log.find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = ServiceLog();
  }
  return log;
}

}  // namespace qel::e2e
