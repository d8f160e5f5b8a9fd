// Test certificates made with OpenSSL: a CA of its own, and server or client
// certificates it signs (names localhost and 127.0.0.1), with a chosen
// validity, written as PEM files. For tests only.
//
// Each object belongs to one test thread.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace qel::tls::testing {

// A key and its certificate, in memory.
class Issued {
 public:
  // Takes ownership of both pointers; the deleters free them when the last copy of the object
  // goes.
  Issued(EVP_PKEY* key, X509* cert) : key_(key, EVP_PKEY_free), cert_(cert, X509_free) {}
  EVP_PKEY* key() const { return key_.get(); }
  X509* cert() const { return cert_.get(); }

  std::string CertPem() const {
    return ToPem([this](BIO* b) { return PEM_write_bio_X509(b, cert_.get()); });
  }
  std::string KeyPem() const {
    return ToPem([this](BIO* b) {
      // A null cipher writes the key unencrypted, so it loads without a passphrase.
      return PEM_write_bio_PrivateKey(b, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }
  // Writes the certificate and the key to these paths.
  void Write(const std::string& cert_path, const std::string& key_path) const {
    WriteFile(cert_path, CertPem());
    WriteFile(key_path, KeyPem());
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

 private:
  template <class F>
  static std::string ToPem(F write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // `data` points into the BIO's own buffer, so the text is copied out before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }

  // Shared, so copies of an Issued refer to the same key and certificate.
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
};

// The defaults start an hour back, so a new certificate is already valid when it is first checked.
struct Validity {
  // Relative to now.
  std::chrono::seconds from{-std::chrono::hours(1)};
  std::chrono::seconds to{std::chrono::hours(24)};
};

// Picks the extended key usage of an issued certificate; Make ignores it for a CA.
enum class Use { kServer, kClient };

// A certificate authority that signs the certificates of a test.
class Ca {
 public:
  // The null signer makes this certificate sign itself.
  explicit Ca(const std::string& name = "qel test CA")
      : self_(Make(name, nullptr, Validity{}, /*ca=*/true, Use::kServer)) {}

  const Issued& issued() const { return self_; }
  std::string CertPem() const { return self_.CertPem(); }
  void WriteCert(const std::string& path) const { Issued::WriteFile(path, CertPem()); }

  // A certificate for localhost and 127.0.0.1 signed by this CA.
  Issued Issue(const std::string& name, Validity validity = {}, Use use = Use::kServer) const {
    return Make(name, &self_, validity, /*ca=*/false, use);
  }

 private:
  // Builds and signs one certificate with a fresh key. With a null `signer`, the issuer name and
  // the signing key are the certificate's own. Throws when the key, an extension or the signature
  // cannot be made.
  static Issued Make(const std::string& name, const Issued* signer, Validity validity, bool ca,
                     Use use) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("EC key generation failed");
    X509* cert = X509_new();
    // Owns both objects from here on, so the throws below free them.
    Issued out(key, cert);
    // X.509 counts versions from zero: 2 means v3, the version that allows extensions.
    X509_set_version(cert, 2);
    static long serial = 1;
    BIGNUM* bn = BN_new();
    BN_rand(bn, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    // The counter, shared by all Ca objects, is added to 64 random bits.
    BN_add_word(bn, static_cast<BN_ULONG>(++serial));
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Offsets count seconds from now and may be negative: -48h becomes -172800.
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(validity.from.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(validity.to.count()));
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // A self-signed certificate copies its own subject as issuer, so the subject has to be set
    // before this.
    X509* issuer_cert = signer != nullptr ? signer->cert() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The extensions "hash" and "keyid" are worked out from the certificates given here.
    X509V3_set_ctx(&v3, issuer_cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      if (ext == nullptr) throw std::runtime_error(std::string("bad extension ") + value);
      // X509_add_ext stores a copy, so `ext` is still ours to free.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    };
    // Hashes the public key, so X509_set_pubkey must have run already.
    add(NID_subject_key_identifier, "hash");
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      // Taken from the signer's subject key identifier, which Make gave the CA in its turn.
      add(NID_authority_key_identifier, "keyid:always");
      add(NID_basic_constraints, "critical,CA:FALSE");
      add(NID_key_usage, "critical,digitalSignature");
      add(NID_ext_key_usage, use == Use::kServer ? "serverAuth" : "clientAuth");
      add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    EVP_PKEY* signing_key = signer != nullptr ? signer->key() : key;
    // Signing comes last because the signature covers the fields and extensions set above.
    if (X509_sign(cert, signing_key, EVP_sha256()) == 0) {
      throw std::runtime_error("certificate signing failed");
    }
    return out;
  }

  Issued self_;
};

}  // namespace qel::tls::testing
