// The HTTP server's TLS: the context its HTTPS connections are made with,
// built from CertFile and KeyFile (TLS 1.2 and 1.3 only, AEAD ciphers with
// forward secrecy, ALPN http/1.1, no renegotiation, no compression), and the
// one in force, replaced whole when the files are read again on SIGHUP.
//
// Any thread may call any method at any time; reloads take turns. A
// connection takes the context in force when it is accepted and keeps it to
// its end, so a reload touches none that is open.
#pragma once

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "framework/errors/error.h"
#include "framework/tls/tls.h"

namespace qel::rest {

// A server context for `pair`, offering HTTP/2 ("h2") by ALPN before
// HTTP/1.1 when `http2`; fails when OpenSSL refuses the certificate or the
// key (a key too weak for its security level, for one).
errors::Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerContext(
    const tls::KeyPair& pair, bool http2 = false);

class TlsContexts {
 public:
  // Reads and checks the files and makes the first context.
  static errors::Result<std::unique_ptr<TlsContexts>> Load(std::string cert_file,
                                                           std::string key_file,
                                                           bool http2 = false);

  // The context for a new connection.
  std::shared_ptr<boost::asio::ssl::context> Current() const {
    return current_.load(std::memory_order_acquire);
  }
  // Reads the files again. On success new connections get the new context;
  // on failure the one in force stays and the error says why.
  errors::Error Reload();
  // The certificate in force, for log lines: subject, fingerprint, expiry.
  std::string Describe() const;

 private:
  TlsContexts(std::string cert_file, std::string key_file, bool http2)
      : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)), http2_(http2) {}
  // Makes a context from the files; sets `described` to its certificate's line.
  errors::Result<std::shared_ptr<boost::asio::ssl::context>> Make(std::string& described) const;

  const std::string cert_file_;
  const std::string key_file_;
  const bool http2_;
  std::atomic<std::shared_ptr<boost::asio::ssl::context>> current_;
  // Reloads take turns under it; it guards described_.
  mutable std::mutex mu_;
  std::string described_;
};

}  // namespace qel::rest
