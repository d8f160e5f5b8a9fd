#include "framework/rest/session.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/logx/logx.h"
#include "framework/rest/h2.h"
#include "framework/rest/tls_socket.h"

namespace qel::rest {

using namespace std::string_view_literals;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using errors::Error;

namespace {

// The two kinds of connection: Beast's TCP stream with its timer, and
// OpenSSL straight on the socket with a deadline of its own. Both take their
// socket from a parked connection and give it back (Attach, Detach), and
// have expires_after, expires_never and socket().
using PlainStream = beast::tcp_stream;
using TlsStream = TlsSocket;

template <class Stream>
constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What a lingering close reads and drops at most, so the client sees our
// error answer instead of a reset: after a refused request head, and after
// a body over the limit or a streamed body left unread (the client may
// still be sending), within kLingerTime either way.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr size_t kLingerUnreadBody = 64 * 1024 * 1024;
constexpr std::chrono::seconds kLingerTime{1};
// How long a plain connection waits for its next request with its
// workspace before it parks: a busy client's next request comes within it,
// and is served without the park and the wake. On a loaded machine a
// client's next request comes milliseconds after its answer (2 ms parked
// four requests in ten at 1,000 connections, about 6 % more CPU per
// request); an idle connection still parks within a fiftieth of a second.
constexpr std::chrono::milliseconds kAwaitNext{20};
// What an idle connection's first read asks for.
constexpr size_t kFirstRead = 4096;
// When stopping, how long a connection that has not yet sent its first
// request still gets for it: its client connected while the server was
// accepting and has likely sent the request already.
constexpr std::chrono::milliseconds kFirstRequestGrace{1000};
// Open connections from which a fall to half asks the allocator to give
// memory back.
constexpr size_t kReleaseAfterPeak = 1024;
// Over TLS an answer whose body is at most this long goes out with its head
// in one record (the TLS stream writes one buffer per record); longer bodies
// follow the head in records of their own, not copied.
constexpr size_t kCoalesceBody = 16 * 1024;
// What a plain-HTTP request sent to the TLS port gets before the close.
constexpr std::string_view kPlainToTls =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 48\r\n\r\n"
    "Client sent an HTTP request to an HTTPS server.\n";

bool IsProtocolError(const beast::error_code& ec) {
  static const auto& category = beast::http::make_error_code(http::error::bad_target).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Ends the sending side of `socket`, then reads through `reader` and drops
// what the client still sends, up to `max_bytes` or kLingerTime under
// `timed`'s deadline, before the socket closes: the client gets the answer,
// not a reset.
template <class Timed, class Reader>
asio::awaitable<void> DrainAndDrop(Timed& timed, Reader& reader, tcp::socket& socket,
                                   size_t max_bytes) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  timed.expires_after(kLingerTime);
  char scratch[16384];
  size_t total = 0;
  while (total < max_bytes) {
    auto [rec, got] = co_await reader.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
    total += got;
  }
  timed.expires_never();
}

asio::awaitable<void> LingeringClose(PlainStream& stream, size_t max_bytes) {
  co_await DrainAndDrop(stream, stream, stream.socket(), max_bytes);
}

// Over TLS the close_notify alert goes first; OpenSSL, having sent it, drops
// the application data that still comes until the client's close_notify, the
// end of the stream or kLingerTime (no byte bound: the records are read whole).
asio::awaitable<void> LingeringClose(TlsStream& stream, size_t) {
  stream.expires_after(kLingerTime);
  co_await stream.async_shutdown(kTuple);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_never();
}

// Ends the sending side after a last answer: FIN when plain; over TLS the
// close_notify alert first, without waiting for the client's (OpenSSL is told
// it came already, so its shutdown only writes).
asio::awaitable<void> CloseSending(PlainStream& stream, std::chrono::milliseconds) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

asio::awaitable<void> CloseSending(TlsStream& stream, std::chrono::milliseconds timeout) {
  SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
  stream.expires_after(timeout);
  co_await stream.async_shutdown(kTuple);
  stream.expires_never();
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Puts the answer's head together as beast's serializer would write it:
// status line, the fields in their order, blank line.
void AppendHead(std::string& out, const HttpResponse& res) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + code / 10 % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  out.append(line, sizeof line);
  const std::string_view reason = res.reason();
  out.append(reason.data(), reason.size());
  out.append("\r\n"sv);
  for (const auto& field : res.base()) {
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    out.append(name.data(), name.size());
    out.append(": "sv);
    out.append(value.data(), value.size());
    out.append("\r\n"sv);
  }
  out.append("\r\n"sv);
}

// Writes the answer, head and body in one send when the socket takes it all
// at once, as it mostly does; what it does not take is written under
// `timeout`. `head` is scratch space kept across the connection's answers.
asio::awaitable<boost::system::error_code> WriteAnswer(PlainStream& stream, const HttpResponse& res,
                                                       std::string& head,
                                                       std::chrono::milliseconds timeout) {
  head.clear();
  AppendHead(head, res);
  const std::string& body = res.body();
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::sendmsg(stream.socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    co_return boost::system::error_code(errno, boost::system::system_category());
  }
  size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
  if (sent == head.size() + body.size()) co_return boost::system::error_code();
  std::array<asio::const_buffer, 2> rest;
  if (sent < head.size()) {
    rest = {asio::buffer(head) + sent, asio::buffer(body)};
  } else {
    rest = {asio::const_buffer(), asio::buffer(body) + (sent - head.size())};
  }
  stream.expires_after(timeout);
  auto [ec, written] = co_await asio::async_write(stream, rest, kTuple);
  co_return ec;
}

// Over TLS: a short body joins its head in `head`, so the answer is one
// record and one send.
asio::awaitable<boost::system::error_code> WriteAnswer(TlsStream& stream, const HttpResponse& res,
                                                       std::string& head,
                                                       std::chrono::milliseconds timeout) {
  head.clear();
  AppendHead(head, res);
  const std::string& body = res.body();
  std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(body)};
  if (body.size() <= kCoalesceBody) {
    head.append(body);
    buffers = {asio::buffer(head), asio::const_buffer()};
  }
  stream.expires_after(timeout);
  auto [ec, written] = co_await asio::async_write(stream, buffers, kTuple);
  stream.expires_never();
  co_return ec;
}

// Sends an error answer and closes the connection lingering.
template <class Stream>
asio::awaitable<void> AnswerAndClose(Stream& stream, HttpResponse res,
                                     std::chrono::milliseconds write_timeout,
                                     size_t linger_bytes = kLingerBytes) {
  res.keep_alive(false);
  res.prepare_payload();
  std::string head;
  if (co_await WriteAnswer(stream, res, head, write_timeout)) co_return;
  co_await LingeringClose(stream, linger_bytes);
}

// Cancels the request's Context once the client closes its side while the
// handler runs; pipelined bytes end the watch without cancelling. A plain
// completion handler, no coroutine per request. The watch waits for
// readability and peeks past asio: a peek through asio that finds the end of
// the stream leaves asio taking the socket for drained, so the session's next
// read waits for an edge that never comes and a half-closed connection stays
// open until its timer.
void WatchClient(tcp::socket& socket, std::shared_ptr<Exchange> ex) {
  socket.async_wait(
      tcp::socket::wait_read, [&socket, ex = std::move(ex)](boost::system::error_code ec) {
        if (ec || !ex->waiting) return;
        char byte;
        ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          ex->ClientGone();
        }
      });
}

// The next read of a keep-alive connection, started while the handler of its
// request runs. It sees the client go (the end of the stream or an error
// ends the request's Context) without a wait of its own on the socket, and
// it is the read that later takes the next request's first bytes. It reads
// into bytes of its own: the session's buffer is only the session's. Shared
// with the read's completion, which may come after the session ended.
struct ReadAhead {
  explicit ReadAhead(const asio::any_io_executor& executor) : idle(executor) {}
  std::array<char, kFirstRead> bytes;
  bool pending = false;
  // The read ended and its outcome is not taken yet.
  bool done = false;
  boost::system::error_code ec;
  size_t n = 0;
  // The exchange whose Context ends when the client goes while it runs.
  std::shared_ptr<Exchange> watcher;
  // The session, while it waits for the outcome.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume() = 0;
  };
  std::unique_ptr<Waiter> waiter;
  // Ends the session's wait after the idle timeout.
  asio::steady_timer idle;

  // `layer` is the connection's stream.
  template <class Layer>
  static void Start(Layer& layer, const std::shared_ptr<ReadAhead>& ahead) {
    ahead->pending = true;
    layer.async_read_some(asio::buffer(ahead->bytes),
                          [ahead](boost::system::error_code ec, size_t n) {
                            ahead->pending = false;
                            ahead->done = true;
                            ahead->ec = ec;
                            ahead->n = n;
                            if (ec && ahead->watcher) ahead->watcher->ClientGone();
                            if (ahead->waiter) {
                              // Resumes the session, which may start the next read at once:
                              // nothing here touches `ahead` after.
                              std::unique_ptr<Waiter> waiter = std::move(ahead->waiter);
                              waiter->Resume();
                            }
                          });
  }

  // Waits for the read's outcome, or until `idle_for` has passed (the
  // socket's operations are then cancelled, which ends the read).
  asio::awaitable<void> Await(tcp::socket& socket, std::chrono::milliseconds idle_for,
                              const std::shared_ptr<ReadAhead>& self) {
    idle.expires_after(idle_for);
    idle.async_wait([self, socket = &socket](boost::system::error_code ec) {
      // Only while the session still waits: a late expiry must not cancel
      // what the next request does on the socket.
      if (ec || !self->waiter) return;
      socket->cancel(ec);
    });
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          using Handler = decltype(handler);
          struct Resumer final : Waiter {
            explicit Resumer(Handler h) : handler(std::move(h)) {}
            void Resume() override { std::move(handler)(); }
            Handler handler;
          };
          waiter = std::make_unique<Resumer>(std::move(handler));
        },
        asio::use_awaitable);
    idle.cancel();
  }
};

// Reads a streaming route's body from the connection, straight into the
// handler's buffer. Lives in the session; the session does not go on before
// the handler has ended.
template <class Stream>
class StreamBodyReader final : public BodyReader {
 public:
  StreamBodyReader(Stream& stream, beast::flat_buffer& buffer,
                   http::request_parser<http::buffer_body>& parser,
                   std::chrono::milliseconds timeout)
      : stream_(stream), buffer_(buffer), parser_(parser), timeout_(timeout) {}

  asio::awaitable<errors::Result<size_t>> Read(std::span<char> out) override {
    errors::Result<size_t> r{0, Error()};
    while (!failure_ && !parser_.is_done() && r.value == 0 && !out.empty()) {
      if (expired_) {
        failure_ = Error::New("request body read cancelled");
        break;
      }
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      stream_.expires_after(timeout_);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kTuple);
      stream_.expires_never();
      if (ec == http::error::need_buffer) ec = {};
      r.value = out.size() - parser_.get().body().size;
      if (ec) {
        limit_exceeded_ = ec == http::error::body_limit;
        failure_ = Error::New("read request body failed, error: " + ec.message());
      }
    }
    if (r.value == 0) r.error = failure_;
    co_return r;
  }

  // The whole body was read, so the connection can carry the next request.
  bool finished() const { return parser_.is_done() && !failure_; }
  bool limit_exceeded() const { return limit_exceeded_; }
  // The request is answered without the handler: reading stops.
  void Expire() {
    expired_ = true;
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
  }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  std::chrono::milliseconds timeout_;
  Error failure_;
  bool limit_exceeded_ = false;
  bool expired_ = false;
};

// What a connection's requests are read and answered with, taken from its
// loop's pool while it has requests to serve.
template <class Stream>
struct Work {
  explicit Work(const asio::any_io_executor& executor) : stream(executor), next(executor) {
    if constexpr (kTls<Stream>) ahead = std::make_shared<ReadAhead>(executor);
  }
  Stream stream;
  beast::flat_buffer buffer;
  // Scratch space for answer heads.
  std::string head_scratch;
  // Over TLS, the read that watches the client while a handler runs.
  std::shared_ptr<ReadAhead> ahead;
  // Ends the short wait for a plain connection's next request.
  asio::steady_timer next;
  // That wait is on: the timer may still end it.
  bool next_armed = false;
};

// Who is at the other end, kept for the connection's life.
struct Peer {
  explicit Peer(const tcp::socket& socket) {
    boost::system::error_code ec;
    remote = socket.remote_endpoint(ec);
    remote_text = fmt::format("{}:{}", remote.address().to_string(), remote.port());
  }
  tcp::endpoint remote;
  std::string remote_text;
  // No request has arrived yet.
  bool fresh = true;
  // Over TLS: the handshake is done.
  bool secured = false;
};

// An HTTP/2 session's view of the connection's stream.
template <class Stream>
class StreamTransport final : public h2::Transport {
 public:
  explicit StreamTransport(Stream& stream) : stream_(stream) {}

  asio::awaitable<std::pair<boost::system::error_code, size_t>> Read(
      asio::mutable_buffer into) override {
    auto [ec, n] = co_await stream_.async_read_some(into, kTuple);
    co_return std::pair{ec, n};
  }
  asio::awaitable<boost::system::error_code> Write(asio::const_buffer bytes,
                                                   std::chrono::milliseconds timeout) override {
    stream_.expires_after(timeout);
    auto [ec, n] = co_await asio::async_write(stream_, bytes, kTuple);
    stream_.expires_never();
    co_return ec;
  }
  void CancelRead() override {
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
  }
  // As an HTTP/1.1 error answer closes: what the client still sends is
  // read and dropped for a while, so it gets the GOAWAY rather than a reset.
  asio::awaitable<void> CloseSending(std::chrono::milliseconds) override {
    co_await LingeringClose(stream_, kLingerBytes);
  }

 private:
  Stream& stream_;
};

// The HTTP/2 sessions of a loop, which the stop tells to drain (defined
// with LoopSessions).
void AddH2(SessionHost& host, h2::H2Session* session);
void RemoveH2(SessionHost& host, h2::H2Session* session);

// What a session does after a request.
enum class Next {
  kServe,  // serve the next request, whose bytes are here
  kPark,   // wait for the next request without the workspace
  kEnd,    // close the connection
};

// One connection, plain or TLS, while it serves requests: from the first
// bytes of a request (over TLS, of the handshake) to the wait for the next.
// Lives on a coroutine frame.
template <class Stream>
class Session final : public Connection {
 public:
  Session(SessionHost& host, Peer& peer, Work<Stream>& work);
  // Serves requests until the connection ends or waits.
  asio::awaitable<Next> Run();

  void Watch(const std::shared_ptr<Exchange>& ex) override;
  void Unwatch() override;
  BodyReader* body() override { return reader_ ? &*reader_ : nullptr; }
  void ExpireBody() override {
    if (reader_) reader_->Expire();
  }

 private:
  // The TLS handshake under its timeout, once (nothing when plain); false
  // when the connection ends instead. A plain-HTTP request gets a 400 and
  // the close.
  asio::awaitable<bool> Handshake();
  // Ends a read ahead still pending (it refers to the stream) and puts what
  // it read into the buffer; false when the client has gone.
  asio::awaitable<bool> TakeReadAhead();
  // A plain-HTTP request on the TLS port: a 400 in plain text, then the
  // close.
  asio::awaitable<void> AnswerPlainToTls();
  // After an answer on a plain connection: its next request within
  // kAwaitNext (kServe), none (kPark), or the connection's end (kEnd).
  asio::awaitable<Next> AwaitNext();
  // One request from its first byte to its answer written, and what follows.
  asio::awaitable<Next> ServeOne();
  // Whether the connection speaks HTTP/2: chosen by ALPN over TLS, told by
  // its preface when plain (read here as far as needed); none when the
  // connection ended before it could tell.
  asio::awaitable<std::optional<bool>> SpeaksH2();
  // Serves the connection as HTTP/2 until it ends.
  asio::awaitable<void> RunH2();
  // Waits for the next request's first bytes; false when none come.
  asio::awaitable<bool> AwaitRequest();
  // Parses the head; answers 413, 431 or 400 and gives false when it fails.
  asio::awaitable<bool> ReadHead(http::request_parser<http::empty_body>& parser);
  // The request with its body read whole, or with its body left to the
  // handler for a streaming route; none when the connection ends.
  asio::awaitable<std::optional<HttpRequest>> ReadBody(
      http::request_parser<http::empty_body>& parser);
  // Writes the answer of `call`; false when the connection ends after it.
  asio::awaitable<bool> Answer(Call& call, unsigned version, bool keep_alive, bool head,
                               std::chrono::steady_clock::time_point started);
  // A fresh parser under the session's limits.
  void Limit(http::request_parser<http::empty_body>& parser) const;

  SessionHost& host_;
  Peer& peer_;
  Stream& stream_;
  beast::flat_buffer& buffer_;
  std::string& head_scratch_;
  // Over TLS only.
  std::shared_ptr<ReadAhead>& ahead_;
  Work<Stream>& work_;
  // The read ahead watches the client of this request; otherwise a plain
  // wait on the socket does.
  bool watch_ahead_ = false;
  // The body of a streaming route while its handler reads it.
  std::optional<http::request_parser<http::buffer_body>> stream_parser_;
  std::optional<StreamBodyReader<Stream>> reader_;
};

template <class Stream>
Session<Stream>::Session(SessionHost& host, Peer& peer, Work<Stream>& work)
    : host_(host),
      peer_(peer),
      stream_(work.stream),
      buffer_(work.buffer),
      head_scratch_(work.head_scratch),
      ahead_(work.ahead),
      work_(work) {}

template <class Stream>
asio::awaitable<Next> Session<Stream>::Run() {
  Next next = Next::kEnd;
  try {
    if (co_await Handshake()) {
      do {
        next = co_await ServeOne();
      } while (next == Next::kServe);
    }
  } catch (const std::exception& e) {
    logx::Write(logx::Level::kError, nullptr,
                fmt::format("connection failure, error: {}", e.what()));
    next = Next::kEnd;
  }
  // A read ahead still out refers to the stream.
  if constexpr (kTls<Stream>) {
    if (!co_await TakeReadAhead()) next = Next::kEnd;
  }
  co_return next;
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::Handshake() {
  if constexpr (!kTls<Stream>) {
    co_return true;
  } else {
    if (peer_.secured) co_return true;
    // The first byte tells a TLS client from a plain-HTTP one; it is only
    // looked at, the handshake reads it. The connection was parked until
    // bytes came, so it is mostly here already.
    stream_.expires_after(host_.options.handshake_timeout);
    char first = 0;
    for (;;) {
      const ssize_t n = ::recv(stream_.socket().native_handle(), &first, 1, MSG_PEEK);
      if (n == 1) break;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return false;
      auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return false;
    }
    // 22: the content type of a TLS handshake record.
    if (first != 22) {
      stream_.expires_never();
      if (first >= 'A' && first <= 'Z') co_await AnswerPlainToTls();
      co_return false;
    }
    auto [hec] = co_await stream_.async_handshake(kTuple);
    stream_.expires_never();
    if (hec) {
      logx::Write(logx::Level::kDebug, nullptr,
                  fmt::format("TLS handshake failed, peer: {}, error: {}", peer_.remote_text,
                              hec.message()));
      co_return false;
    }
    peer_.secured = true;
    co_return true;
  }
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::TakeReadAhead() {
  if (!ahead_) co_return true;
  if (ahead_->pending) {
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
    co_await ahead_->Await(stream_.socket(), host_.options.idle_timeout, ahead_);
  }
  if (!ahead_->done) co_return true;
  ahead_->done = false;
  if (ahead_->ec == asio::error::operation_aborted) co_return true;
  if (ahead_->ec) co_return false;
  asio::buffer_copy(buffer_.prepare(ahead_->n), asio::buffer(ahead_->bytes, ahead_->n));
  buffer_.commit(ahead_->n);
  co_return true;
}

template <class Stream>
asio::awaitable<Next> Session<Stream>::AwaitNext() {
  // Straight on the socket: Beast's own timeout would close it.
  tcp::socket& socket = stream_.socket();
  Work<Stream>* work = &work_;
  work->next_armed = true;
  work->next.expires_after(kAwaitNext);
  work->next.async_wait([work](boost::system::error_code ec) {
    // The workspace outlives a pending expiry: the pool frees nothing in
    // use, and trims seconds later.
    if (ec || !work->next_armed) return;
    work->next_armed = false;
    boost::system::error_code ignored;
    work->stream.socket().cancel(ignored);
  });
  auto [ec, n] = co_await socket.async_read_some(buffer_.prepare(kFirstRead), kTuple);
  const bool expired = !work->next_armed;
  work->next_armed = false;
  work->next.cancel();
  if (!ec) {
    buffer_.commit(n);
    co_return Next::kServe;
  }
  co_return ec == asio::error::operation_aborted&& expired ? Next::kPark : Next::kEnd;
}

template <class Stream>
asio::awaitable<void> Session<Stream>::AnswerPlainToTls() {
  // Straight on the socket, under the stream's deadline.
  tcp::socket& socket = stream_.socket();
  stream_.expires_after(host_.options.write_timeout);
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kPlainToTls), kTuple);
  if (!wec) co_await DrainAndDrop(stream_, socket, socket, kLingerBytes);
  stream_.expires_never();
}

template <class Stream>
void Session<Stream>::Limit(http::request_parser<http::empty_body>& parser) const {
  parser.header_limit(host_.options.max_header_bytes);
  if (const std::optional<uint64_t> limit = host_.pipeline.body_limit()) {
    parser.body_limit(*limit);
  } else {
    parser.body_limit(boost::none);
  }
}

template <class Stream>
asio::awaitable<Next> Session<Stream>::ServeOne() {
  // The header first; the body then goes whole into memory, or to the
  // handler as it arrives when the route streams it.
  http::request_parser<http::empty_body> parser;
  Limit(parser);
  if (host_.closed.load() && !peer_.fresh) co_return Next::kEnd;
  if (peer_.fresh && host_.http2) {
    const std::optional<bool> h2 = co_await SpeaksH2();
    if (!h2) co_return Next::kEnd;
    if (*h2) {
      co_await RunH2();
      co_return Next::kEnd;
    }
  }
  if (buffer_.size() == 0) {
    const bool arrived = co_await AwaitRequest();
    if (!arrived) co_return Next::kEnd;
  }
  const bool parsed = co_await ReadHead(parser);
  if (!parsed) co_return Next::kEnd;
  const auto started = std::chrono::steady_clock::now();
  peer_.fresh = false;
  const unsigned version = parser.get().version();
  std::optional<HttpRequest> req = co_await ReadBody(parser);
  if (!req) co_return Next::kEnd;
  stream_.expires_never();
  const bool keep_alive = req->keep_alive();
  const bool head = req->method() == http::verb::head;
  Call call;
  call.Start(*req, &peer_.remote, peer_.remote_text);
  reader_.reset();
  if (stream_parser_)
    reader_.emplace(stream_, buffer_, *stream_parser_, host_.options.read_timeout);
  // With bytes of the next request already here, the read ahead would be
  // one read too many: a plain wait watches the client then. A plain
  // connection always watches with a wait: it waits for its next request
  // without the session.
  watch_ahead_ = kTls<Stream> && buffer_.size() == 0 && !reader_;
  co_await host_.pipeline.Serve(call, std::move(*req), *this);
  // The handler failed and Recover is off: no answer, the connection ends.
  if (call.drop) co_return Next::kEnd;
  if (!co_await Answer(call, version, keep_alive, head, started)) co_return Next::kEnd;
  if constexpr (kTls<Stream>) {
    // The read ahead may hold the next request's first bytes, and OpenSSL
    // some of its records: no wait then.
    if (!co_await TakeReadAhead()) co_return Next::kEnd;
    if (stream_.has_pending()) co_return Next::kServe;
  }
  if (buffer_.size() != 0) co_return Next::kServe;
  if constexpr (kTls<Stream>) {
    co_return Next::kPark;
  } else {
    co_return co_await AwaitNext();
  }
}

template <class Stream>
asio::awaitable<std::optional<bool>> Session<Stream>::SpeaksH2() {
  if constexpr (kTls<Stream>) {
    const unsigned char* name = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &name, &len);
    co_return std::string_view(reinterpret_cast<const char*>(name), len) == h2::kAlpn;
  } else {
    for (;;) {
      const auto* data = static_cast<const char*>(buffer_.data().data());
      const std::optional<bool> h2 = h2::StartsPreface({data, buffer_.size()});
      if (h2) co_return h2;
      if (buffer_.size() == 0) {
        if (!co_await AwaitRequest()) co_return std::nullopt;
        continue;
      }
      stream_.expires_after(host_.options.header_timeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kFirstRead), kTuple);
      stream_.expires_never();
      if (ec) co_return std::nullopt;
      buffer_.commit(n);
    }
  }
}

template <class Stream>
asio::awaitable<void> Session<Stream>::RunH2() {
  peer_.fresh = false;
  stream_.expires_never();
  StreamTransport<Stream> transport(stream_);
  h2::H2Session session(host_, transport, stream_.get_executor(), peer_.remote,
                        peer_.remote_text);
  AddH2(host_, &session);
  const auto* data = static_cast<const char*>(buffer_.data().data());
  const std::string first(data, buffer_.size());
  buffer_.consume(buffer_.size());
  co_await session.Run(first);
  RemoveH2(host_, &session);
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::AwaitRequest() {
  // The connection comes here once bytes have arrived (or OpenSSL holds
  // some); they may not yet make a whole TLS record.
  const std::chrono::milliseconds idle_for =
      host_.closed.load()
          ? std::min<std::chrono::milliseconds>(kFirstRequestGrace, host_.options.idle_timeout)
          : host_.options.idle_timeout;
  stream_.expires_after(idle_for);
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kFirstRead), kTuple);
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::ReadHead(http::request_parser<http::empty_body>& parser) {
  // Most heads arrive whole in one read and are parsed right here; a head
  // still coming in is read on, and a slow client gets this long for the
  // whole of it, however it trickles.
  boost::system::error_code ec;
  buffer_.consume(parser.put(buffer_.data(), ec));
  if (ec == http::error::need_more) {
    stream_.expires_after(host_.options.header_timeout);
    auto [hec, got] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
    ec = hec;
  }
  if (!ec) co_return true;
  const auto write_timeout = host_.options.write_timeout;
  if (ec == http::error::body_limit) {
    // The declared Content-Length is already over the limit.
    co_await AnswerAndClose(
        stream_, Plain(http::status::payload_too_large, 11, "413 request entity too large\n"),
        write_timeout, kLingerUnreadBody);
  } else if (ec == http::error::header_limit) {
    co_await AnswerAndClose(stream_,
                            Plain(http::status::request_header_fields_too_large, 11,
                                  "431 Request Header Fields Too Large"),
                            write_timeout);
  } else if (IsProtocolError(ec)) {
    co_await AnswerAndClose(stream_, Plain(http::status::bad_request, 11, "400 Bad Request"),
                            write_timeout);
  }
  co_return false;
}

template <class Stream>
asio::awaitable<std::optional<HttpRequest>> Session<Stream>::ReadBody(
    http::request_parser<http::empty_body>& parser) {
  const unsigned version = parser.get().version();
  const auto write_timeout = host_.options.write_timeout;
  stream_parser_.reset();
  if (parser.is_done()) co_return HttpRequest(std::move(parser.release().base()));
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, version};
    stream_.expires_after(write_timeout);
    auto [wec, wn] = co_await http::async_write(stream_, go_on, kTuple);
    if (wec) co_return std::nullopt;
  }
  if (host_.pipeline.StreamsBody(parser.get().base())) {
    stream_parser_.emplace(std::move(parser));
    co_return HttpRequest(stream_parser_->get().base());
  }
  http::request_parser<http::string_body> body_parser(std::move(parser));
  stream_.expires_after(host_.options.read_timeout);
  auto [ec, n] = co_await http::async_read(stream_, buffer_, body_parser, kTuple);
  if (ec == http::error::body_limit) {
    co_await AnswerAndClose(
        stream_, Plain(http::status::payload_too_large, version, "413 request entity too large\n"),
        write_timeout, kLingerUnreadBody);
    co_return std::nullopt;
  }
  if (ec) {
    if (IsProtocolError(ec)) {
      co_await AnswerAndClose(stream_, Plain(http::status::bad_request, version, "400 Bad Request"),
                              write_timeout);
    }
    co_return std::nullopt;
  }
  co_return body_parser.release();
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::Answer(Call& call, unsigned version, bool keep_alive,
                                              bool head,
                                              std::chrono::steady_clock::time_point started) {
  HttpResponse& res = call.response;
  bool close = !keep_alive || host_.stopping.load();
  const bool unread = reader_ && !reader_->finished();
  if (unread) {
    // The rest of the body is still on the wire: no next request can be
    // read after it.
    close = true;
    if (reader_->limit_exceeded()) {
      res = Plain(http::status::payload_too_large, version, "413 request entity too large\n");
    }
  }
  res.version(version);
  res.keep_alive(!close);
  res.prepare_payload();
  if (head) {
    // The length of the body a GET would get, without the body.
    const size_t length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  const boost::system::error_code ec =
      co_await WriteAnswer(stream_, res, head_scratch_, host_.options.write_timeout);
  call.took = std::chrono::steady_clock::now() - started;
  host_.pipeline.Written(call);
  if (ec) {
    logx::Logger(call.ctx).Errorf("write response failed, error: {}", ec.message());
    co_return false;
  }
  if (!close) co_return true;
  if (unread) {
    co_await LingeringClose(stream_, kLingerUnreadBody);
  } else {
    // The TLS layer may not write its alert while its read ahead is out.
    if constexpr (kTls<Stream>) co_await TakeReadAhead();
    co_await CloseSending(stream_, host_.options.write_timeout);
  }
  co_return false;
}

template <class Stream>
void Session<Stream>::Watch(const std::shared_ptr<Exchange>& ex) {
  if (watch_ahead_) {
    ahead_->watcher = ex;
    ReadAhead::Start(stream_, ahead_);
  } else {
    // Over TLS this sees a client that closes without a close_notify alert;
    // one that sends the alert first leaves bytes to peek and is seen by the
    // handler's own end.
    WatchClient(stream_.socket(), ex);
  }
}

template <class Stream>
void Session<Stream>::Unwatch() {
  if (watch_ahead_) {
    ahead_->watcher.reset();
  } else {
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
  }
}

class IdleList;

// What a connection keeps while it waits for its next request, and what it
// hands its sessions. Owned by its loop's idle list while parked, by the
// coroutine serving it otherwise.
struct Parked {
  Parked(tcp::socket s, SessionHost& h, LoopSessions& l, std::shared_ptr<ssl::context> t)
      : socket(std::move(s)),
        peer(socket),
        host(h),
        loop(l),
        secure(t != nullptr),
        tls(std::move(t)) {}
  ~Parked() {
    if (ssl != nullptr) SSL_free(ssl);
  }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  tcp::socket socket;
  Peer peer;
  SessionHost& host;
  LoopSessions& loop;
  // Over TLS.
  const bool secure;
  // Over TLS: the context of the accept until the handshake, then the
  // connection's TLS state (its record buffers released while parked).
  std::shared_ptr<ssl::context> tls;
  SSL* ssl = nullptr;
  // While parked: the list it is in, its neighbours there, and when its
  // wait ends.
  IdleList* list = nullptr;
  Parked* prev = nullptr;
  Parked* next = nullptr;
  std::chrono::steady_clock::time_point deadline;
};

// Parked connections in the order their waits end, with one timer for the
// first of them. Every connection of a list waits as long, so the order
// they come in is the order they end.
class IdleList {
 public:
  IdleList(const asio::any_io_executor& executor, std::chrono::milliseconds wait)
      : timer_(executor), wait_(wait) {}
  ~IdleList() {
    while (head_ != nullptr) {
      Parked* c = head_;
      Unlink(c);
      delete c;
    }
  }
  IdleList(const IdleList&) = delete;
  IdleList& operator=(const IdleList&) = delete;

  void Push(Parked* c) {
    c->list = this;
    c->deadline = std::chrono::steady_clock::now() + wait_;
    c->prev = tail_;
    c->next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = c;
    tail_ = c;
    if (!armed_) Arm();
  }
  void Unlink(Parked* c) {
    (c->prev != nullptr ? c->prev->next : head_) = c->next;
    (c->next != nullptr ? c->next->prev : tail_) = c->prev;
    c->list = nullptr;
    c->prev = c->next = nullptr;
  }
  // Ends the wait of `c` now: its wait completes, cancelled, and closes it.
  void End(Parked* c) {
    Unlink(c);
    boost::system::error_code ignored;
    c->socket.cancel(ignored);
  }
  // Calls f on each connection; f may take it out of the list.
  template <class F>
  void ForEach(F f) {
    for (Parked* c = head_; c != nullptr;) {
      Parked* next = c->next;
      f(c);
      c = next;
    }
  }

 private:
  void Arm() {
    armed_ = true;
    timer_.expires_at(head_->deadline);
    timer_.async_wait([this](boost::system::error_code ec) {
      armed_ = false;
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      while (head_ != nullptr && head_->deadline <= now) End(head_);
      if (head_ != nullptr) Arm();
    });
  }

  asio::steady_timer timer_;
  const std::chrono::milliseconds wait_;
  Parked* head_ = nullptr;
  Parked* tail_ = nullptr;
  bool armed_ = false;
};

// How often a loop's pool gives back the workspaces it did not need.
constexpr std::chrono::seconds kPoolTrimEvery{2};
// A workspace whose buffers grew past these (a large head or body) gives
// the excess back when it returns to the pool.
constexpr size_t kKeepBuffer = 16 * 1024;
constexpr size_t kKeepScratch = 4 * 1024;

// The workspaces of one kind of stream a loop keeps for its connections.
// Follows the number of connections served at once, down as well as up:
// what stayed unused for a trim period is freed.
template <class Stream>
class Pool {
 public:
  // `trimmed` runs after a trim freed workspaces.
  Pool(const asio::any_io_executor& executor, std::function<void()> trimmed)
      : executor_(executor), trim_(executor), trimmed_(std::move(trimmed)) {}

  // A workspace for a connection with requests to serve.
  std::unique_ptr<Work<Stream>> Take() {
    if (free_.empty()) return std::make_unique<Work<Stream>>(executor_);
    std::unique_ptr<Work<Stream>> w = std::move(free_.back());
    free_.pop_back();
    low_ = std::min(low_, free_.size());
    return w;
  }
  // Its connection waits or has ended; the workspace holds no connection.
  void Give(std::unique_ptr<Work<Stream>> w) {
    w->buffer.clear();
    if (w->buffer.capacity() > kKeepBuffer) w->buffer.shrink_to_fit();
    if (w->head_scratch.capacity() > kKeepScratch) std::string().swap(w->head_scratch);
    free_.push_back(std::move(w));
    if (!trimming_) ArmTrim();
  }

 private:
  void ArmTrim() {
    trimming_ = true;
    low_ = free_.size();
    trim_.expires_after(kPoolTrimEvery);
    trim_.async_wait([this](boost::system::error_code ec) {
      if (!ec) Trim();
    });
  }
  void Trim() {
    trimming_ = false;
    const size_t unused = std::min(low_, free_.size());
    free_.resize(free_.size() - unused);
    if (unused > 0) trimmed_();
    if (!free_.empty()) ArmTrim();
  }

  asio::any_io_executor executor_;
  std::vector<std::unique_ptr<Work<Stream>>> free_;
  // The fewest workspaces free since the last trim.
  size_t low_ = 0;
  asio::steady_timer trim_;
  bool trimming_ = false;
  std::function<void()> trimmed_;
};

}  // namespace

// One loop's part: its parked connections and its pools of workspaces.
// Touched on that loop's thread only.
class LoopSessions {
 public:
  LoopSessions(asio::io_context& io, SessionHost& host)
      : executor_(io.get_executor()),
        idle(executor_, host.options.idle_timeout),
        grace(executor_,
              std::min<std::chrono::milliseconds>(kFirstRequestGrace, host.options.idle_timeout)),
        handshake(executor_, host.options.handshake_timeout),
        plain_(executor_, [&host] { host.ReleaseAfterFlush(); }),
        tls_(executor_, [&host] { host.ReleaseAfterFlush(); }) {}

  bool Runs(const asio::any_io_executor& executor) const { return executor == executor_; }
  const asio::any_io_executor& executor() const { return executor_; }

  Pool<PlainStream>& pool(PlainStream*) { return plain_; }
  Pool<TlsStream>& pool(TlsStream*) { return tls_; }

  // The loop's HTTP/2 connections, which the stop drains.
  std::set<h2::H2Session*> h2;

 private:
  asio::any_io_executor executor_;

 public:
  // Keep-alive and new connections waiting for their next request.
  IdleList idle;
  // After the stop: new connections waiting for their first request.
  IdleList grace;
  // New TLS connections waiting for their handshake.
  IdleList handshake;

 private:
  Pool<PlainStream> plain_;
  Pool<TlsStream> tls_;
};

namespace {

void AddH2(SessionHost& host, h2::H2Session* session) {
  if (LoopSessions* loop = host.Loop(asio::any_io_executor(session->executor()))) {
    loop->h2.insert(session);
  }
}

void RemoveH2(SessionHost& host, h2::H2Session* session) {
  if (LoopSessions* loop = host.Loop(asio::any_io_executor(session->executor()))) {
    loop->h2.erase(session);
  }
}

void ServeParked(Parked* c);

// Ends a connection that is in no list.
void EndParked(std::unique_ptr<Parked> c) {
  boost::system::error_code ignored;
  c->socket.close(ignored);
  SessionHost& host = c->host;
  c.reset();
  host.Ended();
}

// Waits for the next request's first bytes with the connection's record
// only.
void Park(std::unique_ptr<Parked> owned) {
  SessionHost& host = owned->host;
  // A stop ends the wait of a connection that has had a request; a new one
  // still gets a short grace for its first.
  const bool closed = host.closed.load();
  if (closed && !owned->peer.fresh) {
    EndParked(std::move(owned));
    return;
  }
  Parked* c = owned.release();
  // Over TLS a new connection has the handshake's time for its first bytes.
  IdleList& list = closed                          ? c->loop.grace
                   : c->secure && !c->peer.secured ? c->loop.handshake
                                                   : c->loop.idle;
  list.Push(c);
  c->socket.async_wait(tcp::socket::wait_read, [c](boost::system::error_code ec) {
    if (c->list != nullptr) c->list->Unlink(c);
    std::unique_ptr<Parked> owned(c);
    if (ec) {
      EndParked(std::move(owned));
      return;
    }
    ServeParked(owned.release());
  });
}

// Hands a parked connection to a workspace's stream and back.
bool Attach(Parked& c, Work<PlainStream>& w) {
  w.stream.socket() = std::move(c.socket);
  return true;
}
void Detach(Work<PlainStream>& w, Parked& c) { c.socket = std::move(w.stream.socket()); }

bool Attach(Parked& c, Work<TlsStream>& w) {
  // The TLS state is made when the first bytes come, not at the accept.
  SSL* ssl = c.ssl != nullptr ? std::exchange(c.ssl, nullptr) : SSL_new(c.tls->native_handle());
  if (ssl == nullptr) return false;
  w.stream.Attach(std::move(c.socket), ssl);
  return true;
}
void Detach(Work<TlsStream>& w, Parked& c) {
  auto [socket, ssl] = w.stream.Detach();
  c.socket = std::move(socket);
  c.ssl = ssl;
  // Held only for the handshake: connections accepted before a certificate
  // reload do not keep the old context once they are past it.
  if (c.peer.secured) c.tls.reset();
}

// Serves a parked connection's requests with a workspace from its loop's
// pool, then parks it again or ends it.
template <class Stream>
asio::awaitable<void> ServeWithWork(std::unique_ptr<Parked> c) {
  Pool<Stream>& pool = c->loop.pool(static_cast<Stream*>(nullptr));
  std::unique_ptr<Work<Stream>> w = pool.Take();
  Next next = Next::kEnd;
  if (Attach(*c, *w)) {
    {
      Session<Stream> session(c->host, c->peer, *w);
      next = co_await session.Run();
    }
    Detach(*w, *c);
  }
  pool.Give(std::move(w));
  if (next == Next::kPark) {
    Park(std::move(c));
  } else {
    EndParked(std::move(c));
  }
}

void ServeParked(Parked* c) {
  const asio::any_io_executor executor = c->socket.get_executor();
  std::unique_ptr<Parked> owned(c);
  if (owned->secure) {
    asio::co_spawn(executor, ServeWithWork<TlsStream>(std::move(owned)), asio::detached);
  } else {
    asio::co_spawn(executor, ServeWithWork<PlainStream>(std::move(owned)), asio::detached);
  }
}

}  // namespace

SessionHost::SessionHost(const ServerOptions& options, Pipeline& pipeline,
                         std::atomic<int64_t>& live)
    : options(options), pipeline(pipeline), live(live) {}

SessionHost::~SessionHost() = default;

void SessionHost::AddLoop(asio::io_context& io) {
  loops_.push_back(std::make_unique<LoopSessions>(io, *this));
}

LoopSessions* SessionHost::Loop(const asio::any_io_executor& executor) {
  for (const std::unique_ptr<LoopSessions>& loop : loops_) {
    if (loop->Runs(executor)) return loop.get();
  }
  return nullptr;
}

void SessionHost::Ended() {
  const size_t before = open.fetch_sub(1);
  live.fetch_sub(1);
  // Once the connections of a spike have mostly gone, what they held goes
  // back to the system.
  size_t peak = peak_.load(std::memory_order_relaxed);
  if (before > peak) {
    peak_.store(before, std::memory_order_relaxed);
  } else if (peak >= kReleaseAfterPeak && before - 1 <= peak / 2) {
    peak_.store(0, std::memory_order_relaxed);
    ReleaseAfterFlush();
  }
}

void SessionHost::ReleaseAfterFlush() {
  // Each loop's allocator cache holds what its connections freed; the last
  // loop to hand its cache back asks for the release.
  auto left = std::make_shared<std::atomic<size_t>>(loops_.size());
  for (const std::unique_ptr<LoopSessions>& loop : loops_) {
    asio::post(loop->executor(), [left] {
      FlushThreadCache();
      if (left->fetch_sub(1) == 1) ReleaseFreeMemorySoon();
    });
  }
}

void SessionHost::EndIdle() {
  // Idle keep-alive connections close now (their clients send again on a
  // new connection); a new one gets a short grace for its first request.
  for (const std::unique_ptr<LoopSessions>& loop : loops_) {
    LoopSessions* l = loop.get();
    asio::post(l->executor(), [l] {
      // HTTP/2 connections take no new streams and close once theirs are
      // answered.
      for (h2::H2Session* session : std::set<h2::H2Session*>(l->h2)) session->Drain();
      for (IdleList* list : {&l->idle, &l->handshake}) {
        list->ForEach([l, list](Parked* c) {
          if (!c->peer.fresh) {
            list->End(c);
          } else {
            list->Unlink(c);
            l->grace.Push(c);
          }
        });
      }
    });
  }
}

void StartSession(tcp::socket socket, std::shared_ptr<ssl::context> tls, SessionHost& host) {
  LoopSessions* loop = host.Loop(socket.get_executor());
  if (loop == nullptr) {
    // Not one of the loops the server announced: a fault of the caller's.
    logx::Write(logx::Level::kError, nullptr, "connection on an unknown event loop, closed");
    boost::system::error_code ignored;
    socket.close(ignored);
    host.Ended();
    return;
  }
  Park(std::make_unique<Parked>(std::move(socket), host, *loop, std::move(tls)));
}

}  // namespace qel::rest
