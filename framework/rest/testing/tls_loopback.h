// TLS connections on loopback for tests and benchmarks of TlsSocket: a
// server context with a certificate from a test CA, a client context that
// trusts it, and a listening socket; each connection pairs a TlsSocket with
// Asio's own TLS client stream.
//
// One thread: the connections and the coroutines run on io_context().
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "framework/rest/tls_context.h"
#include "framework/rest/tls_socket.h"
#include "framework/tls/testing/pki.h"

namespace qel::rest::test {

class TlsLoopback {
 public:
  using ClientStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  TlsLoopback() {
    namespace ssl = boost::asio::ssl;
    tls::testing::Ca ca;
    const tls::testing::Issued cert = ca.Issue("server");
    tls::KeyPair pair;
    pair.cert_pem = cert.CertPem();
    pair.key_pem = cert.KeyPem();
    auto made = MakeServerContext(pair);
    if (made.error) throw std::runtime_error(made.error.Text());
    server_ctx_ = std::move(made.value);
    client_ctx_.add_certificate_authority(boost::asio::buffer(ca.CertPem()));
    client_ctx_.set_verify_mode(ssl::verify_peer);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
  }

  boost::asio::io_context& io_context() { return ioc_; }
  SSL_CTX* server_context() { return server_ctx_->native_handle(); }

  // A new TCP connection: the accepted end goes into `server` with a fresh
  // SSL object; the other end comes back in a client stream that verifies
  // the server as localhost.
  ClientStream Connect(TlsSocket& server) {
    boost::asio::ip::tcp::socket client(ioc_);
    client.connect(acceptor_.local_endpoint());
    // Asio's stream writes its Finished and the first request apart.
    client.set_option(boost::asio::ip::tcp::no_delay(true));
    server.Attach(acceptor_.accept(), SSL_new(server_ctx_->native_handle()));
    ClientStream stream(std::move(client), client_ctx_);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    stream.set_verify_callback(boost::asio::ssl::host_name_verification("localhost"));
    return stream;
  }

  // Runs the coroutines on this thread until all are done; rethrows the
  // first exception one of them let out.
  template <class... Awaitables>
  void RunToEnd(Awaitables... parts) {
    std::exception_ptr failed;
    auto done = [&](std::exception_ptr e) {
      if (e && !failed) failed = e;
    };
    (boost::asio::co_spawn(ioc_, std::move(parts), done), ...);
    ioc_.restart();
    ioc_.run();
    if (failed) std::rethrow_exception(failed);
  }

  // Both ends of the handshake at once; the first error of either.
  boost::system::error_code Handshake(TlsSocket& server, ClientStream& client) {
    constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::system::error_code first;
    auto server_side = [&]() -> boost::asio::awaitable<void> {
      auto [ec] = co_await server.async_handshake(kTuple);
      if (ec && !first) first = ec;
    };
    auto client_side = [&]() -> boost::asio::awaitable<void> {
      auto [ec] = co_await client.async_handshake(boost::asio::ssl::stream_base::client, kTuple);
      if (ec && !first) first = ec;
    };
    RunToEnd(server_side(), client_side());
    return first;
  }

 private:
  boost::asio::io_context ioc_;
  std::shared_ptr<boost::asio::ssl::context> server_ctx_;
  boost::asio::ssl::context client_ctx_{boost::asio::ssl::context::tls_client};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
};

}  // namespace qel::rest::test
