// Request signatures with Strict off, through the service on the dev
// backend: an unsigned request passes, a signed one must verify. The
// signature here is made by hand over the documented base (the interop
// check of scripts/conformance.sh signs with an outside library), with keys
// made and wrapped by the openssl command. Also: a key file whose
// fingerprint is not the configured one stops the start.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test/e2e_harness.h"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;

// Runs a command through the shell and returns its standard output. Trailing newlines are cut so
// that the result can be spliced into a config line or a key id. The exit status is not looked at,
// so a failing command shows only in what it printed, and a failed popen gives an empty string.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // The buffer is not NUL-terminated, so exactly n bytes are appended per read. A count of 0 means
  // end of output or a read error and ends the loop.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, then a NUL that its
// return value leaves out. A 32-byte MAC gets room for 4 * 11 + 1 = 45 characters and is cut to
// 44.
std::string Base64(const unsigned char* bytes, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, size));
  return out;
}

// Each test gets its own RSA key. The key id carries hmac_key_ encrypted to that key, and Signed
// computes its MAC with the same hmac_key_, so a service holding the private key can recover the
// secret and check the signature.
class SignatureE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = fs::path(::testing::TempDir()) / ("signature-e2e-" + std::to_string(::getpid()));
    fs::create_directories(keys_);
    key_file_ = (keys_ / "service.pem").string();
    // A fatal failure here skips the test body, while TearDown still removes the directory.
    ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                           key_file_ + " 2>/dev/null")
                              .c_str()),
              0);
    // SHA-256 of the DER public key as 64 hex digits; cut drops the file name column that
    // sha256sum appends.
    fingerprint_ =
        Shell("openssl pkey -in " + key_file_ + " -pubout -outform DER | sha256sum | cut -c1-64");
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // openssl reads them in the next one.
    std::ofstream(keys_ / "hmac.key", std::ios::binary) << hmac_key_;
    // The fingerprint, a dot, then the wrapped HMAC key in the URL-safe base64 alphabet without
    // padding. A 2048-bit key gives 256 bytes of ciphertext, hence 342 characters; -w0 keeps them
    // on one line.
    keyid_ = fingerprint_ + "." +
             Shell("openssl pkeyutl -encrypt -inkey " + key_file_ + " -in " +
                   (keys_ / "hmac.key").string() +
                   " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256"
                   " -pkeyopt rsa_mgf1_md:sha256 | base64 -w0 | tr '+/' '-_' | tr -d '='");
  }
  void TearDown() override { fs::remove_all(keys_); }

  // The fingerprint is a parameter, not always fingerprint_, so that a test can configure one that
  // does not belong to key_file_.
  std::string SignatureConfig(const std::string& fingerprint) const {
    // Quoted: a fingerprint of digits alone would read as a number.
    return "Signature:\n  Strict: false\n  Expiry: 10m\n  PrivateKeys:\n    - Fingerprint: \"" +
           fingerprint + "\"\n      KeyFile: " + key_file_ + "\n";
  }

  // Signature-Input and Signature of a GET of `target` on `port`, signed
  // `created_offset` seconds from now.
  Headers Signed(int port, const std::string& target, int created_offset = 0) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     created_offset;
    // This string goes both into the last line of the signed base and into the Signature-Input
    // header. The two must stay identical byte for byte, or the MAC no longer matches.
    const std::string params = "(\"@method\" \"@target-uri\");created=" + std::to_string(now) +
                               ";keyid=\"" + keyid_ + "\"";
    // One line per covered component, in the order listed in params, with no newline after the
    // last. The target URI is absolute, so the port has to be the one the request is sent to.
    const std::string base =
        "\"@method\": GET\n\"@target-uri\": http://127.0.0.1:" + std::to_string(port) + target +
        "\n\"@signature-params\": " + params;
    unsigned char mac[32];
    unsigned int size = 0;
    HMAC(EVP_sha256(), hmac_key_.data(), static_cast<int>(hmac_key_.size()),
         reinterpret_cast<const unsigned char*>(base.data()), base.size(), mac, &size);
    // Signature-Input must stay first: the half-signature case sends element [0] alone.
    return {{"Signature-Input", "sig=" + params}, {"Signature", "sig=:" + Base64(mac, size) + ":"}};
  }

  fs::path keys_;
  std::string key_file_;
  std::string fingerprint_;
  std::string keyid_;
  const std::string hmac_key_ = std::string(32, 'h');
};

TEST_F(SignatureE2eTest, WithoutStrictUnsignedPassesAndSignedMustVerify) {
  StackOptions options;
  options.extra_config = SignatureConfig(fingerprint_);
  auto stack = Stack::Start(options);
  ASSERT_FALSE(stack.error) << stack.error.Text();
  const int port = stack.value->service_port();

  auto unsigned_get = stack.value->Get("/v1/nodes/tree");
  ASSERT_FALSE(unsigned_get.error) << unsigned_get.error.Text();
  EXPECT_EQ(unsigned_get.value.status, 200u);

  auto signed_get = stack.value->Get("/v1/nodes/tree", Signed(port, "/v1/nodes/tree"));
  ASSERT_FALSE(signed_get.error) << signed_get.error.Text();
  EXPECT_EQ(signed_get.value.status, 200u) << signed_get.value.body;

  // Drops the calls of the two accepted requests, so that the check for an empty journal below
  // speaks of the refused ones only.
  ASSERT_FALSE(stack.value->ClearBackendCalls());
  // The reason is looked for in the service log; the caller gets the same 401 body in all three
  // cases. The old signature is dated 660 seconds back, 60 past the configured expiry of 10m.
  const struct {
    std::string name;
    Headers headers;
    std::string reason;
  } refused[] = {
      {"signed for another target", Signed(port, "/v1/nodes/current"),
       "the signature does not verify"},
      {"too old", Signed(port, "/v1/nodes/tree", -11 * 60), "is older than the expiry"},
      {"half a signature",
       {Signed(port, "/v1/nodes/tree")[0]},
       "Signature-Input and Signature go together"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = stack.value->Get("/v1/nodes/tree", c.headers);
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.value.status, 401u);
    EXPECT_EQ(r.value.body, "401 unauthorized\n");
    EXPECT_EQ(r.value.Header("Accept-Signature"),
              "sig1=(\"@method\" \"@target-uri\");created;alg=\"hmac-sha256\"");
    EXPECT_NE(stack.value->ServiceLogWith(c.reason).find(c.reason), std::string::npos);
  }
  auto calls = stack.value->BackendCalls();
  ASSERT_FALSE(calls.error);
  EXPECT_TRUE(calls.value.as_object().empty()) << boost::json::serialize(calls.value);
  // The key id contains the wrapped secret, so it must not appear in the log after accepted or
  // refused requests.
  EXPECT_EQ(stack.value->ServiceLog().find(keyid_), std::string::npos);
}

TEST_F(SignatureE2eTest, AFingerprintThatIsNotTheKeysStopsTheStart) {
  StackOptions options;
  std::string wrong;
  // Gives 64 hex digits, the length of a real fingerprint, so the value differs from the right one
  // in content and not in form.
  for (int i = 0; i < 32; ++i) wrong += "ab";
  options.extra_config = SignatureConfig(wrong);
  options.start_timeout = std::chrono::seconds(5);
  auto stack = Stack::Start(options);
  ASSERT_TRUE(stack.error);
  EXPECT_NE(stack.error.Text().find("Signature: the fingerprint of key file " + key_file_ + " is " +
                                    fingerprint_ + ", not the configured " + wrong),
            std::string::npos)
      << stack.error.Text();
}

}  // namespace
}  // namespace qel::e2e
