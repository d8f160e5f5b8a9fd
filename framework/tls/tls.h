// Certificates and keys read from PEM files and checked the way either end of
// a TLS link needs them before it serves or dials: files readable, a key that
// belongs to its certificate, a certificate inside its validity, a CA bundle
// holding at least one certificate. The HTTP server makes its TLS context
// from them, the gRPC client its channel credentials.
//
// Plain functions over files and values; any thread may call them. They read
// files, so they belong to start-up and to the reload on SIGHUP, never to a
// request.
#pragma once

#include <chrono>
#include <string>

#include "framework/errors/error.h"

namespace qel::tls {

// A certificate chain and its private key, both PEM, checked to belong
// together and to be valid now.
struct KeyPair {
  // The certificate first, then the intermediates that follow it in the file.
  std::string cert_pem;
  std::string key_pem;
  // The certificate's subject (one line, RFC 2253) and SHA-256 fingerprint
  // (hex), for log lines.
  std::string subject;
  std::string fingerprint;
  std::chrono::system_clock::time_point not_after;
};

// Reads and checks `cert_file` and `key_file`. The error names the file and
// the fault: unreadable, no PEM certificate or key in it (encrypted keys are
// not read), a key that does not match the certificate, a certificate that
// has expired or is not valid yet.
errors::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file);

// Reads a PEM bundle of CA certificates; it must hold at least one.
errors::Result<std::string> LoadCaFile(const std::string& path);

// The system's trust store as a PEM bundle: OpenSSL's default certificate
// file (/etc/ssl/certs/ca-certificates.crt on Debian), or the file named by
// the SSL_CERT_FILE environment variable.
errors::Result<std::string> SystemTrustStore();

// "2024-05-01T10:00:00Z".
std::string FormatUtc(std::chrono::system_clock::time_point t);

}  // namespace qel::tls
