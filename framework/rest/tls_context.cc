/*
 * Builds the server's TLS contexts and keeps the one in force behind an atomic shared pointer.
 * Load and Reload both go through Make, which reads the key pair, has MakeServerContext turn it
 * into a context and writes the line that describes the certificate. The result is stored after
 * all of that has passed, so a failed Load returns no object and a failed Reload leaves context
 * and description as they were. SelectAlpn runs later, inside the handshakes of clients that offer
 * protocols.
 */
#include "framework/rest/tls_context.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>

namespace qel::rest {

namespace ssl = boost::asio::ssl;
using errors::Error;

namespace {

// TLS 1.2 suites: ephemeral ECDH key exchange and AEAD ciphers only, which
// every client of the last decade offers. TLS 1.3 keeps OpenSSL's default
// suites, all of them AEAD.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

// The application protocols spoken, in the server's order of preference:
// HTTP/2 when switched on, then HTTP/1.1. A client that offers ALPN with
// neither is refused with no_application_protocol (RFC 7301, 3.2); one that
// offers none goes on with HTTP/1.1.
const unsigned char kH2AndHttp11[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// Both lists are in ALPN's wire form, a length byte before each name: the 8 counts the letters of
// http/1.1.
const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
               unsigned int in_len, void* http2) {
  const unsigned char* ours = http2 != nullptr ? kH2AndHttp11 : kHttp11;
  const unsigned ours_len = http2 != nullptr ? sizeof kH2AndHttp11 : sizeof kHttp11;
  unsigned char* selected = nullptr;
  // The walk follows the first list, so a client offering http/1.1 before h2 still gets h2.
  // Without a match `selected` is set to a fallback all the same, hence the test of the return
  // code.
  if (SSL_select_next_proto(&selected, out_len, ours, ours_len, in, in_len) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::string OpenSslText(const boost::system::error_code& ec) {
  // `ec` already holds the code; an entry left in the thread's error queue could be taken for the
  // failure of a later OpenSSL call.
  ERR_clear_error();
  return ec.message();
}

}  // namespace

errors::Result<std::shared_ptr<ssl::context>> MakeServerContext(const tls::KeyPair& pair,
                                                                bool http2) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_options(
      native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The cipher call fails only when no suite in its list is usable, so success does not prove that
  // each one is there.
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(native, kGroups) != 1) {
    ERR_clear_error();
    return {nullptr, Error::New("TLS: the cipher or group list is not available in this OpenSSL")};
  }
  // Any non-null argument says HTTP/2 is offered.
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn,
                             http2 ? const_cast<unsigned char*>(kH2AndHttp11) : nullptr);
  boost::system::error_code ec;
  // The chain goes in before the key because OpenSSL checks a key against the certificate already
  // loaded for its type.
  ctx->use_certificate_chain(boost::asio::buffer(pair.cert_pem), ec);
  if (ec) return {nullptr, Error::New("TLS: the certificate is refused: " + OpenSslText(ec))};
  ctx->use_private_key(boost::asio::buffer(pair.key_pem), ssl::context::pem, ec);
  if (ec) return {nullptr, Error::New("TLS: the private key is refused: " + OpenSslText(ec))};
  return {std::move(ctx), Error()};
}

errors::Result<std::unique_ptr<TlsContexts>> TlsContexts::Load(std::string cert_file,
                                                               std::string key_file, bool http2) {
  std::unique_ptr<TlsContexts> tls(
      new TlsContexts(std::move(cert_file), std::move(key_file), http2));
  std::string described;
  errors::Result<std::shared_ptr<ssl::context>> made = tls->Make(described);
  if (made.error) return {nullptr, made.error};
  // No lock is needed yet: no other thread can have this object before it is returned.
  tls->current_.store(std::move(made.value), std::memory_order_release);
  tls->described_ = std::move(described);
  return {std::move(tls), Error()};
}

errors::Result<std::shared_ptr<ssl::context>> TlsContexts::Make(std::string& described) const {
  errors::Result<tls::KeyPair> pair = tls::LoadKeyPair(cert_file_, key_file_);
  if (pair.error) return {nullptr, pair.error};
  errors::Result<std::shared_ptr<ssl::context>> ctx = MakeServerContext(pair.value, http2_);
  if (ctx.error) {
    // MakeServerContext sees only PEM text, so the file names are added here.
    ctx.error = Error::New(fmt::format("{} ({}, {})", ctx.error.Text(), cert_file_, key_file_));
    return ctx;
  }
  described = fmt::format("subject {}, SHA-256 {}, valid until {}", pair.value.subject,
                          pair.value.fingerprint, tls::FormatUtc(pair.value.not_after));
  return ctx;
}

Error TlsContexts::Reload() {
  // Held while the files are read too, so that a slower, older reload cannot store its context
  // over a newer one. Current() does not take it, so new connections never wait for a reload.
  std::lock_guard<std::mutex> lock(mu_);
  std::string described;
  errors::Result<std::shared_ptr<ssl::context>> made = Make(described);
  if (made.error) return made.error;
  // Pairs with the acquire load in Current(). The replaced context lives on until its last holder
  // lets go.
  current_.store(std::move(made.value), std::memory_order_release);
  described_ = std::move(described);
  return Error();
}

std::string TlsContexts::Describe() const {
  std::lock_guard<std::mutex> lock(mu_);
  return described_;
}

}  // namespace qel::rest
