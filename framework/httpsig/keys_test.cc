/*
 * Tests key loading and unwrapping against the openssl command, so that fingerprints and wrapped
 * keys come from a second implementation and not from the code under test. KeysTest writes keys,
 * plaintext and command output into one directory per test, and its helpers build on each other:
 * Wrap and OpensslFingerprint go through Output, which goes through Run. The cache, pacer and
 * nonce store tests need no files and pass in times and capacities directly, so they do not depend
 * on the clock.
 */
#include "framework/httpsig/keys.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/httpsig/nonces.h"
#include "framework/httpsig/signature.h"

namespace qel::httpsig {
namespace {

namespace fs = std::filesystem;

// A directory of its own per test, removed after it.
class KeysTest : public ::testing::Test {
 protected:
  // Process id and test name together keep tests that run at the same time out of each other's
  // files.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("httpsig-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes a key with the openssl command and returns its file.
  std::string Key(const std::string& name, const std::string& algorithm_options) {
    const std::string file = (dir_ / name).string();
    Run("openssl genpkey " + algorithm_options + " -out " + file + " 2>/dev/null");
    return file;
  }
  // The fingerprint the openssl command gives for a key file.
  std::string OpensslFingerprint(const std::string& file) {
    // sha256sum prints the digest and then a file name; cut keeps the 64 hex digits.
    return Output("openssl pkey -in " + file + " -pubout -outform DER | sha256sum | cut -c1-64");
  }
  // `bytes` wrapped for the key with the openssl command, in unpadded base64url.
  std::string Wrap(const std::string& key_file, const std::string& bytes) {
    const std::string in = (dir_ / "plain").string();
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // openssl reads them.
    std::ofstream(in, std::ios::binary) << bytes;
    // Makes the form DecodeBase64Url takes: -w0 keeps it on one line, the first tr swaps in the
    // two URL characters and the second drops the padding.
    return Output("openssl pkeyutl -encrypt -inkey " + key_file + " -in " + in +
                  " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256"
                  " -pkeyopt rsa_mgf1_md:sha256 | base64 -w0 | tr '+/' '-_' | tr -d '='");
  }

  // ASSERT_EQ needs a function returning void, and a failure leaves only Run; the calling helper
  // carries on.
  static void Run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::string Output(const std::string& command) {
    const std::string out = (dir_ / "out").string();
    // For a pipeline, both the redirection and the exit status checked by Run belong to its last
    // command.
    Run(command + " > " + out);
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    std::string text = s.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  fs::path dir_;
};

TEST_F(KeysTest, FingerprintsAsOpensslDoesAndUnwrapsWhatOpensslWraps) {
  // Two sizes of key, so wrapped keys are 256 and 384 bytes long and the ring has to pick the
  // right one by fingerprint.
  const std::string a = Key("a.pem", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  const std::string b = Key("b.pem", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072");
  const std::string fa = OpensslFingerprint(a);
  const std::string fb = OpensslFingerprint(b);
  errors::Result<std::unique_ptr<KeyRing>> ring = KeyRing::Load({{fa, a}, {fb, b}});
  ASSERT_FALSE(ring.error) << ring.error.Text();

  const std::string hmac_key(48, 'k');
  const std::string keyid = fb + "." + Wrap(b, hmac_key);
  EXPECT_TRUE(ring.value->Knows(keyid));
  auto split = ring.value->Split(keyid);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, fb);
  errors::Result<std::string> unwrapped = ring.value->Unwrap(split->first, split->second);
  ASSERT_FALSE(unwrapped.error) << unwrapped.error.Text();
  EXPECT_EQ(unwrapped.value, hmac_key);

  // 384 bytes is the modulus length of the 3072-bit key, so the input has the right size and fails
  // in the decryption itself.
  EXPECT_EQ(ring.value->Unwrap(fb, std::string(384, '\1')).error.Text(),
            "the wrapped key does not unwrap with RSA-OAEP-SHA256");

  // Sixteen bytes wrap and unwrap without trouble; the refusal comes from the length check after
  // the decryption.
  const std::string short_key = fa + "." + Wrap(a, std::string(16, 's'));
  auto short_split = ring.value->Split(short_key);
  ASSERT_TRUE(short_split.has_value());
  EXPECT_EQ(ring.value->Unwrap(short_split->first, short_split->second).error.Text(),
            "the unwrapped key is shorter than 32 bytes");

  // 256 bytes make 342 characters. One more "A" gives 343, which decode to 257 bytes and fail the
  // size check; one fewer gives 341, a length with a remainder of 1 that the decoder refuses
  // outright.
  const std::string wrapped = Wrap(a, hmac_key);
  EXPECT_FALSE(ring.value->Knows("ffff." + wrapped));
  EXPECT_FALSE(ring.value->Split(fa + wrapped).has_value());              // no dot
  EXPECT_FALSE(ring.value->Split(fa + "." + wrapped + "A").has_value());  // not the key's size
  EXPECT_FALSE(ring.value->Split(fa + "." + wrapped.substr(1)).has_value());
  std::string plus = wrapped;
  plus[3] = '+';  // base64, not base64url
  EXPECT_FALSE(ring.value->Split(fa + "." + plus).has_value());
}

TEST_F(KeysTest, RefusesKeysThatCannotServe) {
  const std::string rsa = Key("rsa.pem", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  const std::string small = Key("small.pem", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
  const std::string ec = Key("ec.pem", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  const std::string fp = OpensslFingerprint(rsa);
  // Well formed, but the fingerprint of none of these keys. The EC and 1024-bit cases use it too,
  // which shows that type and size are reported ahead of a wrong fingerprint.
  const std::string other(64, 'a');
  const struct {
    std::vector<KeyFileConf> keys;
    std::string error;
  } cases[] = {
      {{{other, rsa}},
       "the fingerprint of key file " + rsa + " is " + fp + ", not the configured " + other},
      {{{fp, rsa}, {fp, rsa}}, "key " + fp + " is configured twice"},
      {{{other, ec}}, "key file " + ec + " holds no RSA key; only RSA keys unwrap signature keys"},
      {{{other, small}},
       "key file " + small + " holds an RSA key of 1024 bits; at least 2048 are needed"},
      {{{other, (dir_ / "none.pem").string()}},
       "key file " + (dir_ / "none.pem").string() + " cannot be read"},
      {{{other, "/etc/hostname"}}, "key file /etc/hostname holds no unencrypted PEM private key"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyRing::Load(c.keys).error.Text(), c.error);
}

TEST(KeyCacheTest, KeysUsedAgainOutlastAFloodOfNewOnes) {
  // Three separate objects, so comparing pointers tells which entry came back; the flood entries
  // share one.
  const auto k = std::make_shared<const HmacKey>("K");
  const auto o = std::make_shared<const HmacKey>("O");
  const auto f = std::make_shared<const HmacKey>("F");
  KeyCache cache(2, 2);
  cache.Put("kept", k);
  EXPECT_EQ(cache.Find("kept"), k);  // used again: protected
  cache.Put("once", o);
  // With two places on probation, "flood1" already pushes "once" out, and at the end only
  // "flood98" and "flood99" are left there.
  for (int i = 0; i < 100; ++i) cache.Put("flood" + std::to_string(i), f);
  EXPECT_EQ(cache.Find("kept"), k);
  EXPECT_EQ(cache.Find("once"), nullptr);
  EXPECT_EQ(cache.Find("flood99"), f);
  // The third key to be used again: protected held "flood99" and "kept", so "kept", the least
  // recent, drops back to probation.
  EXPECT_EQ(cache.Find("flood98"), f);
  EXPECT_EQ(cache.Find("flood97"), nullptr);
  // Three keys used again in two protected places: the oldest goes back on
  // probation, not out.
  EXPECT_EQ(cache.Find("flood99"), f);
  // Found on probation and promoted, which sends "flood98" back there; the next two lookups each
  // swap keys in the same way.
  EXPECT_EQ(cache.Find("kept"), k);
  EXPECT_EQ(cache.Find("flood98"), f);
  EXPECT_EQ(cache.Find("flood99"), f);
}

TEST(UnwrapPacerTest, AllowsItsBurstThenHoldsTheWorkerToItsShare) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // The clock's epoch; only differences between the times passed in matter.
  const std::chrono::steady_clock::time_point t0;
  UnwrapPacer pacer(0.25, milliseconds(10));
  // Unwraps of 4 ms of CPU back to back: the burst and what it earns meanwhile
  // cover three, the fourth leaves 3 ms owed: 12 ms at a quarter.
  EXPECT_EQ(pacer.After(milliseconds(4), t0 + milliseconds(4)), nanoseconds::zero());
  EXPECT_EQ(pacer.After(milliseconds(4), t0 + milliseconds(8)), nanoseconds::zero());
  // The credit goes 10 - 4 = 6, then 6 + 1 - 4 = 3, then 3 + 1 - 4 = 0, and exactly zero is not
  // yet a debt.
  EXPECT_EQ(pacer.After(milliseconds(4), t0 + milliseconds(12)), nanoseconds::zero());
  EXPECT_EQ(pacer.After(milliseconds(4), t0 + milliseconds(16)), milliseconds(12));
  // Then one unwrap every 16 ms: a quarter of the time.
  EXPECT_EQ(pacer.After(milliseconds(4), t0 + milliseconds(32)), milliseconds(12));
  // Each 16 ms earns 4 ms, just what the unwrap uses, so the debt stays at 3 ms and the pause at
  // 12 ms.
  EXPECT_EQ(pacer.After(milliseconds(4), t0 + milliseconds(48)), milliseconds(12));
  // A long rest refills the burst, no more.
  EXPECT_EQ(pacer.After(milliseconds(10), t0 + std::chrono::hours(1)), nanoseconds::zero());
  // The unwrap before used the whole refilled burst and no time has passed since, so 1 ms is owed:
  // 4 ms at a quarter.
  EXPECT_EQ(pacer.After(milliseconds(1), t0 + std::chrono::hours(1)), milliseconds(4));
}

TEST(NonceStoreTest, RefusesANonceUntilItsTimeAndHoldsABoundedNumber) {
  NonceStore store(2);
  EXPECT_EQ(store.Record("a", 100, 10), NonceStore::Outcome::kFresh);
  EXPECT_EQ(store.Record("a", 100, 50), NonceStore::Outcome::kReplayed);
  EXPECT_EQ(store.Record("b", 200, 50), NonceStore::Outcome::kFresh);
  // Both places are taken by nonces still in time, and "c" is not recorded.
  EXPECT_EQ(store.Record("c", 200, 50), NonceStore::Outcome::kFull);
  EXPECT_EQ(store.Record("a", 300, 101), NonceStore::Outcome::kFresh);  // "a" expired at 100
  // Still held from its first record, until 200; a replay does not move that time to 300.
  EXPECT_EQ(store.Record("b", 300, 101), NonceStore::Outcome::kReplayed);
}

}  // namespace
}  // namespace qel::httpsig
