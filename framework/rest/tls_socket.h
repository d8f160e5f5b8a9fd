// A TLS stream that runs OpenSSL straight on a non-blocking TCP socket: no
// buffers of its own, so an idle connection can be parked as its socket and
// its SSL object alone and picked up later by any TlsSocket of the same loop.
// Beast's and Asio's read and write algorithms take it as they take a socket.
//
// One loop thread: a TlsSocket, its socket and its SSL object are used only
// on the thread that runs their executor. One read and one write may be
// pending at once, as on a socket.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace qel::rest {

class TlsSocket {
 public:
  using executor_type = boost::asio::any_io_executor;

  // Holds no connection until Attach.
  explicit TlsSocket(const executor_type& executor);
  // Frees an attached SSL object and closes an attached socket.
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  // Takes a connected socket and an SSL object, owned from now on. `ssl` is
  // either fresh from SSL_new (it is put in the server's accept state here)
  // or one detached earlier after its handshake. Makes the socket
  // non-blocking and binds `ssl` to it; with a fresh `ssl` the socket also
  // gets TCP_NODELAY.
  void Attach(boost::asio::ip::tcp::socket socket, SSL* ssl);
  // Gives both back, for parking an idle connection; the SSL object keeps no
  // link to the socket or to this stream. Only with no operation pending.
  std::pair<boost::asio::ip::tcp::socket, SSL*> Detach();
  bool attached() const { return state_->ssl != nullptr; }

  boost::asio::ip::tcp::socket& socket() { return state_->socket; }
  SSL* native_handle() { return state_->ssl; }
  executor_type get_executor() { return state_->socket.get_executor(); }

  // A deadline for the operations, as beast::tcp_stream's: once it passes,
  // the socket's pending waits are cancelled and the operations that wait
  // end with boost::beast::error::timeout. expires_never() clears it.
  void expires_after(std::chrono::steady_clock::duration d);
  void expires_never();

  // True when OpenSSL holds bytes, decrypted or not, that a read would
  // return without waiting for the socket.
  bool has_pending() const;

  // AsyncReadStream and AsyncWriteStream: void(error_code, size_t). A read
  // ends with asio::error::eof at the peer's close_notify and with
  // asio::ssl::error::stream_truncated at a TCP end without one. Each moves
  // at most one TLS record, from or to the first non-empty buffer.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return Start<Signature::kBytes>(Kind::kRead, First<boost::asio::mutable_buffer>(buffers),
                                    std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    const auto first = First<boost::asio::const_buffer>(buffers);
    return Start<Signature::kBytes>(Kind::kWrite, {const_cast<void*>(first.data()), first.size()},
                                    std::forward<Token>(token));
  }
  // The server side of the handshake: void(error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return Start<Signature::kPlain>(Kind::kHandshake, {}, std::forward<Token>(token));
  }
  // Sends close_notify and waits for the peer's, unless the caller marked
  // it received (SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN)): void(error_code).
  // While it waits, the data the peer still sends is read and dropped (with
  // no deadline set, for as long as the peer sends).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return Start<Signature::kPlain>(Kind::kShutdown, {}, std::forward<Token>(token));
  }

 private:
  enum class Kind { kRead, kWrite, kHandshake, kShutdown };
  enum class Signature { kBytes, kPlain };
  // kAgain: more to do at once, after the loop has run other handlers.
  enum class Want { kNothing, kRead, kWrite, kAgain };
  // The outcome of one OpenSSL call.
  struct Step {
    Want want = Want::kNothing;
    boost::system::error_code ec;
    size_t bytes = 0;
  };
  // Shared with the deadline timer's handler, which may run after the
  // stream is gone.
  struct State {
    explicit State(const executor_type& executor) : socket(executor), timer(executor) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    SSL* ssl = nullptr;
    // The deadline has passed; counts tell one deadline from the next.
    bool expired = false;
    uint64_t deadline = 0;
    // What the last failed send or recv said, and whether recv saw the end.
    int socket_errno = 0;
    bool eof = false;
    // Our close_notify is out: reads are dropped until the peer's.
    bool closing = false;
  };

  // One try of the operation's OpenSSL call.
  static Step Try(State& state, Kind kind, boost::asio::mutable_buffer buffer);
  static boost::system::error_code Timeout();
  // The BIO type that binds an SSL object to a State's socket, made once.
  static BIO_METHOD* SocketBio();

  // Tries, waits for the socket as OpenSSL asks, tries again. A result
  // ready before any wait is posted, never handed over from the initiation.
  // It holds the state so that a stream destroyed with an operation pending
  // (its waits end with operation_aborted) leaves nothing dangling.
  template <Signature kSignature>
  struct Op {
    std::shared_ptr<State> state;
    Kind kind;
    boost::asio::mutable_buffer buffer;
    bool waited = false;
    bool posted = false;
    Step result;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (!posted) {
        if (ec) {
          result.ec = state->expired ? Timeout() : ec;
        } else {
          for (;;) {
            result = Try(*state, kind, buffer);
            if (result.want == Want::kNothing) break;
            if (state->expired) {
              result = {Want::kNothing, Timeout(), 0};
              break;
            }
            waited = true;
            if (result.want == Want::kAgain) {
              boost::asio::post(std::move(self));
              return;
            }
            const auto wait = result.want == Want::kRead ? boost::asio::socket_base::wait_read
                                                         : boost::asio::socket_base::wait_write;
            boost::asio::ip::tcp::socket& socket = state->socket;
            socket.async_wait(wait, std::move(self));
            return;
          }
        }
        if (!waited) {
          posted = true;
          boost::asio::post(std::move(self));
          return;
        }
      }
      if constexpr (kSignature == Signature::kBytes) {
        self.complete(result.ec, result.bytes);
      } else {
        self.complete(result.ec);
      }
    }
  };

  template <Signature kSignature, class Token>
  auto Start(Kind kind, boost::asio::mutable_buffer buffer, Token&& token) {
    using Completion =
        std::conditional_t<kSignature == Signature::kBytes, void(boost::system::error_code, size_t),
                           void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Completion>(
        Op<kSignature>{state_, kind, buffer, false, false, Step{}}, token, state_->socket);
  }

  template <class Buffer, class BufferSequence>
  static Buffer First(const BufferSequence& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      const Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  std::shared_ptr<State> state_;
};

}  // namespace qel::rest
