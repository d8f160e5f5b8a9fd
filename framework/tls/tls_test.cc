/*
 * Runs the loaders against real files. Each test makes its certificates with a fresh Ca, writes
 * them into a directory of its own and checks the loaded values or the error text. The fixture
 * creates that directory before the test and removes it afterwards. Validity is measured against
 * the real clock, so the windows leave hours of margin.
 */
#include "framework/tls/tls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "framework/tls/testing/pki.h"

namespace qel::tls {
namespace {

using namespace std::chrono_literals;
using errors::Result;
using testing::Ca;
using testing::Issued;

class TlsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that happen at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("tls_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(TlsFilesTest, LoadsAMatchingPairWithinItsValidity) {
  Ca ca;
  ca.Issue("server").Write(Path("cert.pem"), Path("key.pem"));
  Result<KeyPair> pair = LoadKeyPair(Path("cert.pem"), Path("key.pem"));
  ASSERT_TRUE(pair.ok()) << pair.error.Text();
  EXPECT_EQ(pair.value.subject, "CN=server");
  EXPECT_EQ(pair.value.fingerprint.size(), 64u);
  // Issue defaults to 24 hours from now; asking for 23 leaves room for the test's own run time.
  EXPECT_GT(pair.value.not_after, std::chrono::system_clock::now() + 23h);
  EXPECT_NE(pair.value.cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(TlsFilesTest, RefusesWithTheFileAndTheFault) {
  Ca ca;
  ca.Issue("server").Write(Path("cert.pem"), Path("key.pem"));
  // A sound pair of its own; its key beside cert.pem makes the mismatch case.
  ca.Issue("other").Write(Path("other.pem"), Path("other-key.pem"));
  // The window closed an hour ago, while key and certificate match, so the expiry check is the one
  // that refuses.
  ca.Issue("old", {.from = -48h, .to = -1h}).Write(Path("old.pem"), Path("old-key.pem"));
  ca.Issue("later", {.from = 1h, .to = 48h}).Write(Path("later.pem"), Path("later-key.pem"));
  Issued::WriteFile(Path("empty.pem"), "not a certificate\n");
  struct Case {
    // `want` is only the start of the message, since the dates and OpenSSL's reason that follow
    // can vary.
    std::string cert, key, want;
  };
  const Case cases[] = {
      {Path("missing.pem"), Path("key.pem"),
       "certificate file: open " + Path("missing.pem") + ": no such file or directory"},
      {Path("cert.pem"), Path("missing.pem"),
       "key file: open " + Path("missing.pem") + ": no such file or directory"},
      {Path("empty.pem"), Path("key.pem"),
       "certificate file " + Path("empty.pem") + " holds no PEM certificate"},
      {Path("cert.pem"), Path("other-key.pem"),
       "key file " + Path("other-key.pem") + " does not match the certificate of " +
           Path("cert.pem")},
      {Path("old.pem"), Path("old-key.pem"),
       "the certificate of " + Path("old.pem") + " expired at "},
      {Path("later.pem"), Path("later-key.pem"),
       "the certificate of " + Path("later.pem") + " is not valid before "},
      {Path("cert.pem"), Path("cert.pem"),
       "key file " + Path("cert.pem") + " holds no PEM private key"},
  };
  for (const Case& c : cases) {
    Result<KeyPair> pair = LoadKeyPair(c.cert, c.key);
    EXPECT_TRUE(pair.error.Text().starts_with(c.want)) << pair.error.Text();
  }
}

TEST_F(TlsFilesTest, RefusesAnEncryptedKey) {
  Ca ca;
  Issued server = ca.Issue("server");
  Issued::WriteFile(Path("cert.pem"), server.CertPem());
  // Issued writes its keys unencrypted, so this test encrypts one by hand.
  BIO* b = BIO_new(BIO_s_mem());
  const char pass[] = "secret";
  // With no callback, OpenSSL takes the last argument as a zero-terminated passphrase.
  PEM_write_bio_PrivateKey(b, server.key(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                           const_cast<char*>(pass));
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // Copied to the file before BIO_free releases the buffer behind `data`.
  Issued::WriteFile(Path("key.pem"), std::string(data, static_cast<size_t>(n)));
  BIO_free(b);
  Result<KeyPair> pair = LoadKeyPair(Path("cert.pem"), Path("key.pem"));
  // The certificate loads, so the error has to come from the key; its text must tell the operator
  // that a passphrase is the obstacle.
  EXPECT_NE(pair.error.Text().find("without a passphrase"), std::string::npos) << pair.error.Text();
}

TEST_F(TlsFilesTest, CaFileNeedsACertificate) {
  Ca ca;
  ca.WriteCert(Path("ca.pem"));
  Result<std::string> good = LoadCaFile(Path("ca.pem"));
  EXPECT_TRUE(good.ok()) << good.error.Text();
  // The bundle comes back byte for byte, not written anew from the parsed certificates.
  EXPECT_EQ(good.value, ca.CertPem());
  // An empty file can be read, so this reaches the check for a certificate, unlike the absent file
  // below.
  Issued::WriteFile(Path("empty.pem"), "");
  EXPECT_EQ(LoadCaFile(Path("empty.pem")).error.Text(),
            "CA file " + Path("empty.pem") + " holds no PEM certificate");
  EXPECT_EQ(LoadCaFile(Path("none.pem")).error.Text(),
            "CA file: open " + Path("none.pem") + ": no such file or directory");
}

TEST_F(TlsFilesTest, SystemTrustStoreFollowsSslCertFile) {
  Ca ca;
  ca.WriteCert(Path("store.pem"));
  ::setenv("SSL_CERT_FILE", Path("store.pem").c_str(), 1);
  // The variable is read during the call, so it has to be set until the call returns.
  Result<std::string> store = SystemTrustStore();
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(store.value, ca.CertPem());
}

}  // namespace
}  // namespace qel::tls
