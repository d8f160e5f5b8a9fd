#include "framework/rest/tls_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>

namespace qel::rest {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// What a shutdown reads and drops before it lets the loop run other handlers.
constexpr size_t kDropAtOnce = 64 * 1024;

}  // namespace

TlsSocket::TlsSocket(const executor_type& executor) : state_(std::make_shared<State>(executor)) {}

TlsSocket::~TlsSocket() {
  State& s = *state_;
  s.timer.cancel();
  // SSL_free frees the BIO with it.
  if (s.ssl != nullptr) SSL_free(s.ssl);
  s.ssl = nullptr;
  error_code ignored;
  s.socket.close(ignored);
}

void TlsSocket::Attach(tcp::socket socket, SSL* ssl) {
  State& s = *state_;
  if (s.ssl != nullptr) SSL_free(s.ssl);
  s.socket = std::move(socket);
  error_code ignored;
  s.socket.native_non_blocking(true, ignored);
  s.ssl = ssl;
  s.eof = false;
  s.closing = false;
  s.socket_errno = 0;
  // Without a BIO (out of memory) OpenSSL's calls fail and the operations
  // end with its error.
  BIO* bio = BIO_new(SocketBio());
  if (bio != nullptr) {
    BIO_set_data(bio, &s);
    BIO_set_init(bio, 1);
  }
  SSL_set_bio(ssl, bio, bio);
  // Partial writes hand asio's write loops what went out; moving buffers let
  // a retried write come from a buffer Beast has moved; released buffers keep
  // an idle connection's records out of memory. Reading ahead takes whole
  // socket reads instead of a header and a body per record.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                        SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl, 1);
  if (SSL_in_before(ssl) == 1) {
    SSL_set_accept_state(ssl);
    // OpenSSL sends each session ticket, and each record, as it is made:
    // with Nagle's algorithm the second ticket waits for the peer's ACK of
    // the first, and the first answer for the ACK of the second (the peer's
    // delayed ACK: 40 ms). The option stays with the socket when it is parked.
    s.socket.set_option(tcp::no_delay(true), ignored);
  }
}

std::pair<tcp::socket, SSL*> TlsSocket::Detach() {
  State& s = *state_;
  expires_never();
  SSL* ssl = std::exchange(s.ssl, nullptr);
  // The BIO points at this stream's state: it goes, and Attach makes a new one.
  if (ssl != nullptr) SSL_set_bio(ssl, nullptr, nullptr);
  return {std::move(s.socket), ssl};
}

void TlsSocket::expires_after(std::chrono::steady_clock::duration d) {
  State& s = *state_;
  s.expired = false;
  const uint64_t deadline = ++s.deadline;
  s.timer.expires_after(d);
  s.timer.async_wait([state = state_, deadline](const error_code& ec) {
    if (ec || state->deadline != deadline) return;
    state->expired = true;
    error_code ignored;
    state->socket.cancel(ignored);
  });
}

void TlsSocket::expires_never() {
  State& s = *state_;
  ++s.deadline;
  s.expired = false;
  s.timer.cancel();
}

bool TlsSocket::has_pending() const {
  return state_->ssl != nullptr && SSL_has_pending(state_->ssl) == 1;
}

error_code TlsSocket::Timeout() { return boost::beast::error::timeout; }

TlsSocket::Step TlsSocket::Try(State& s, Kind kind, asio::mutable_buffer buffer) {
  const bool moves_bytes = kind == Kind::kRead || kind == Kind::kWrite;
  if (moves_bytes && buffer.size() == 0) return {};
  if (s.ssl == nullptr) return {Want::kNothing, asio::error::not_connected, 0};
  ERR_clear_error();
  s.socket_errno = 0;
  size_t n = 0;
  int ret = 0;
  switch (kind) {
    case Kind::kRead:
      ret = SSL_read_ex(s.ssl, buffer.data(), buffer.size(), &n);
      break;
    case Kind::kWrite:
      ret = SSL_write_ex(s.ssl, buffer.data(), buffer.size(), &n);
      break;
    case Kind::kHandshake:
      ret = SSL_do_handshake(s.ssl);
      break;
    case Kind::kShutdown:
      // 1: both close_notify alerts are through; 0: ours is out and the
      // peer's is yet to come.
      if (!s.closing) ret = SSL_shutdown(s.ssl);
      if (ret == 0) s.closing = true;
      if (s.closing) {
        // SSL_shutdown would fail at the peer's next record of data; read
        // through it instead, a bounded amount at a time.
        char dropped[4096];
        size_t total = 0;
        while ((ret = SSL_read_ex(s.ssl, dropped, sizeof dropped, &n)) == 1) {
          total += n;
          if (total >= kDropAtOnce) return {Want::kAgain, {}, 0};
        }
        n = 0;
        if (SSL_get_error(s.ssl, ret) == SSL_ERROR_ZERO_RETURN) return {};
      }
      break;
  }
  if (ret == 1) return {Want::kNothing, {}, n};
  const int reason = SSL_get_error(s.ssl, ret);
  if (reason == SSL_ERROR_WANT_READ) return {Want::kRead, {}, 0};
  if (reason == SSL_ERROR_WANT_WRITE) return {Want::kWrite, {}, 0};
  Step out;
  if (reason == SSL_ERROR_ZERO_RETURN) {
    out.ec = asio::error::eof;
  } else if (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    // The socket failed, or it ended with no close_notify.
    out.ec = s.socket_errno != 0 ? error_code(s.socket_errno, asio::error::get_system_category())
                                 : error_code(asio::ssl::error::stream_truncated);
  } else {
    const unsigned long code = ERR_get_error();
    if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
        ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      out.ec = asio::ssl::error::stream_truncated;
    } else if (code != 0) {
      out.ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
    } else {
      out.ec = asio::ssl::error::unexpected_result;
    }
  }
  ERR_clear_error();
  return out;
}

BIO_METHOD* TlsSocket::SocketBio() {
  // recv and send on the socket itself: no buffer between OpenSSL and the
  // kernel, and MSG_NOSIGNAL, so a write to a reset peer fails with EPIPE
  // where OpenSSL's socket BIO would raise SIGPIPE.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qel socket");
    BIO_meth_set_read(m, [](BIO* bio, char* out, int len) -> int {
      State& s = *static_cast<State*>(BIO_get_data(bio));
      BIO_clear_retry_flags(bio);
      ssize_t n;
      do {
        n = ::recv(s.socket.native_handle(), out, static_cast<size_t>(len), 0);
      } while (n < 0 && errno == EINTR);
      if (n >= 0) {
        s.eof = n == 0;
        return static_cast<int>(n);
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_read(bio);
      } else {
        s.socket_errno = errno;
      }
      return -1;
    });
    BIO_meth_set_write(m, [](BIO* bio, const char* in, int len) -> int {
      State& s = *static_cast<State*>(BIO_get_data(bio));
      BIO_clear_retry_flags(bio);
      ssize_t n;
      do {
        n = ::send(s.socket.native_handle(), in, static_cast<size_t>(len), MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_write(bio);
      } else {
        s.socket_errno = errno;
      }
      return -1;
    });
    // OpenSSL flushes after each flight and asks for EOF after a read of 0.
    BIO_meth_set_ctrl(m, [](BIO* bio, int cmd, long, void*) -> long {
      if (cmd == BIO_CTRL_FLUSH) return 1;
      if (cmd == BIO_CTRL_EOF) return static_cast<State*>(BIO_get_data(bio))->eof ? 1 : 0;
      return 0;
    });
    return m;
  }();
  return method;
}

}  // namespace qel::rest
