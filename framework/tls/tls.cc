/*
 * Turns PEM files into checked key pairs and CA bundles. conf::ReadText supplies the text, OpenSSL
 * parses it through memory BIOs, and the first check that fails ends the load with its own error.
 * Callers get the PEM text back; the parsed objects serve the checks and the log fields and are
 * freed on return. OpenSSL keeps its errors in a queue per thread, so the paths that expect a
 * failure clear it lest a later call pick up a stale entry.
 */
#include "framework/tls/tls.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "framework/conf/conf.h"

namespace qel::tls {

using errors::Error;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The reason of OpenSSL's oldest queued error, which clears the queue.
std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  // Without a text for the code, its number is shown in hex.
  return reason != nullptr ? reason : fmt::format("error {:#x}", code);
}

// The BIO reads `text` in place, so the string must outlive it.
BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Refuses to ask for a passphrase: an encrypted key fails to load.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Gives the clock's epoch when the time cannot be parsed. timegm takes the fields as UTC, so the
// local zone plays no part.
std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Every certificate of a PEM text, in its order.
std::vector<X509Ptr> ReadCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemoryBio(pem);
  // Each call goes on where the last one stopped, which walks through a chain block by block.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    out.emplace_back(x);
  }
  // The end of the text is the error that ends the loop.
  ERR_clear_error();
  return out;
}

std::string Subject(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to `bio`, so they are copied before it is freed.
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  std::string out;
  // Two digits a byte: the 32 bytes of SHA-256 become 64 characters.
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace

std::string FormatUtc(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local `tm`, so concurrent callers share no buffer.
  gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

errors::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  errors::Result<KeyPair> r;
  errors::Result<std::string> cert_text = conf::ReadText(cert_file);
  if (cert_text.error) {
    r.error = Error::New("certificate file: " + cert_text.error.Text());
    return r;
  }
  errors::Result<std::string> key_text = conf::ReadText(key_file);
  if (key_text.error) {
    r.error = Error::New("key file: " + key_text.error.Text());
    return r;
  }
  std::vector<X509Ptr> chain = ReadCertificates(cert_text.value);
  if (chain.empty()) {
    r.error = Error::New(fmt::format("certificate file {} holds no PEM certificate", cert_file));
    return r;
  }
  BioPtr key_bio = MemoryBio(key_text.value);
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    r.error = Error::New(fmt::format(
        "key file {} holds no PEM private key that can be read without a passphrase ({})", key_file,
        OpenSslReason()));
    return r;
  }
  // The key has to belong to the first certificate of the file; the ones after it are not checked
  // against anything here.
  X509* cert = chain.front().get();
  if (X509_check_private_key(cert, key.get()) != 1) {
    ERR_clear_error();
    r.error = Error::New(
        fmt::format("key file {} does not match the certificate of {}", key_file, cert_file));
    return r;
  }
  // Set ahead of the check because the expiry message prints it.
  r.value.not_after = ToTimePoint(X509_get0_notAfter(cert));
  // The comparison gives -1 for a time up to now, 1 for a later one and 0 on error. Testing `<= 0`
  // here and `>= 0` below therefore refuses an unreadable time as well.
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
    r.error = Error::New(fmt::format("the certificate of {} expired at {}", cert_file,
                                     FormatUtc(r.value.not_after)));
    return r;
  }
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) {
    r.error = Error::New(fmt::format("the certificate of {} is not valid before {}", cert_file,
                                     FormatUtc(ToTimePoint(X509_get0_notBefore(cert)))));
    return r;
  }
  // The parsed certificate holds its own data, so the texts can be moved away while `cert` is
  // still read below.
  r.value.cert_pem = std::move(cert_text.value);
  r.value.key_pem = std::move(key_text.value);
  r.value.subject = Subject(cert);
  r.value.fingerprint = Fingerprint(cert);
  return r;
}

errors::Result<std::string> LoadCaFile(const std::string& path) {
  errors::Result<std::string> r = conf::ReadText(path);
  if (r.error) {
    r.error = Error::New("CA file: " + r.error.Text());
    return r;
  }
  // Parsing only proves that a certificate is there; the text is returned just as it was read.
  if (ReadCertificates(r.value).empty()) {
    r.error = Error::New(fmt::format("CA file {} holds no PEM certificate", path));
  }
  return r;
}

errors::Result<std::string> SystemTrustStore() {
  const char* from_env = std::getenv(X509_get_default_cert_file_env());
  // A variable that is set but empty counts as unset.
  const std::string path =
      from_env != nullptr && *from_env != 0 ? from_env : X509_get_default_cert_file();
  errors::Result<std::string> r = conf::ReadText(path);
  if (r.error) {
    r.error = Error::New("system trust store: " + r.error.Text());
    return r;
  }
  if (ReadCertificates(r.value).empty()) {
    r.error = Error::New(fmt::format("system trust store {} holds no PEM certificate", path));
  }
  return r;
}

}  // namespace qel::tls
