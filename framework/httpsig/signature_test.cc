/*
 * Checks request signatures from field text to verified value, with published examples and
 * OpenSSL's own HMAC as references. SelectSignature parses the two header fields into a Signature,
 * whose component list goes with a FakeMessage into SignatureBase, and the text that results is
 * what VerifyHmacSha256 checks against the signature's value. CheckCoverage and the body digest
 * are tested apart from that path, on values built by hand. Errors are compared by their exact
 * text, so rewording a message in the library breaks tests here.
 */
#include "framework/httpsig/signature.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <map>

#include "framework/text/base64.h"

namespace qel::httpsig {
namespace {

// A request given by its parts.
class FakeMessage final : public Message {
 public:
  // The defaults are those of the published example's request, so a test sets just the parts it
  // varies. The target has both a path and a query, which lets one message exercise the components
  // that split it.
  std::string method = "POST";
  std::string scheme = "https";
  std::string authority = "example.com";
  std::string target = "/foo?param=Value&Pet=dog";
  std::map<std::string, std::string> fields;

  // The views point into the strings above, so they stay good while the message lives and the
  // string is not reassigned. A test may change a part between two calls of SignatureBase, but
  // must not keep a view across the change.
  std::string_view Method() const override { return method; }
  std::string_view Scheme() const override { return scheme; }
  std::string_view Authority() const override { return authority; }
  std::string_view Target() const override { return target; }
  // Returns the value as stored, without the trimming and joining the interface describes: a test
  // has to store the finished value. The name is copied into a string because this map has no
  // lookup by string_view.
  std::optional<std::string> Field(std::string_view name) const override {
    auto it = fields.find(std::string(name));
    if (it == fields.end()) return std::nullopt;
    return it->second;
  }
};

std::string Base64(std::string_view bytes) {
  std::string out;
  text::AppendBase64(out, bytes);
  return out;
}

// RFC 9421 appendix B.2.5: the HMAC-SHA256 example over the test request
// with the shared secret of appendix B.1.5.
TEST(SignatureTest, ReproducesThePublishedHmacSha256Example) {
  FakeMessage m;
  m.fields = {{"date", "Tue, 20 Apr 2021 02:07:55 GMT"}, {"content-type", "application/json"}};
  errors::Result<Signature> sig = SelectSignature(
      R"(sig-b25=("date" "@authority" "content-type");created=1618884473;keyid="test-shared-secret")",
      "sig-b25=:pxcQw6G3AjtMBQjwo8XzkZf/bws5LelbaMk5rGIGtE8=:", [](std::string_view keyid) {
        return keyid == "test-shared-secret";
      });
  // An Error converts to true when something went wrong, so the test stops here instead of going
  // on with an unfilled value.
  ASSERT_FALSE(sig.error) << sig.error.Text();
  EXPECT_EQ(sig.value.created, 1618884473);
  errors::Result<std::string> base = SignatureBase(m, sig.value.input);
  ASSERT_FALSE(base.error) << base.error.Text();
  // One line per component in the order of the input, then the parameters line, which ends without
  // a line break. The authority comes from the default of FakeMessage, the other two values from
  // its fields.
  EXPECT_EQ(base.value,
            "\"date\": Tue, 20 Apr 2021 02:07:55 GMT\n"
            "\"@authority\": example.com\n"
            "\"content-type\": application/json\n"
            "\"@signature-params\": (\"date\" \"@authority\" \"content-type\")"
            ";created=1618884473;keyid=\"test-shared-secret\"");
  // The key is the decoded bytes, not the base64 text; signing with the text itself would give
  // another HMAC.
  const std::string secret = text::DecodeBase64(
                                 "uzvJfB4u3N0Jy4T7NZ75MDVcr8zSTInedJtkgcu46YW4XByzNJjxBdtjUkdJPBtbm"
                                 "HhIDi6pcl8jsasjlTMtDQ==")
                                 .bytes;
  EXPECT_TRUE(VerifyHmacSha256(secret, base.value, sig.value.value));
  // One byte more in the base, or one byte less in the key, must fail; otherwise the check above
  // could pass with a verifier that accepts too much.
  EXPECT_FALSE(VerifyHmacSha256(secret, base.value + " ", sig.value.value));
  EXPECT_FALSE(VerifyHmacSha256(secret.substr(1), base.value, sig.value.value));
}

// OpenSSL's own HMAC is the reference, for keys shorter than, as long as and
// longer than SHA-256's block.
TEST(SignatureTest, HmacSha256IsOpensslsForEveryKeyLength) {
  const std::string data = "\"@method\": GET\n\"@signature-params\": ()";
  // SHA-256 has a block of 64 bytes. HMAC pads a shorter key with zeros and hashes a longer one
  // first, so 63, 64 and 65 stand on both sides of that switch.
  for (size_t size : {32, 63, 64, 65, 200}) {
    // The letter differs between the sizes: 64 % 26 is 12 and gives 'm', 65 % 26 is 13 and gives
    // 'n'.
    const std::string key(size, static_cast<char>('a' + size % 26));
    unsigned char want[32];
    unsigned int want_size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), want, &want_size);
    const std::array<unsigned char, 32> got = HmacSha256(key, data);
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(want, want + want_size)) << size;
  }
}

TEST(SignatureTest, DerivesTheTargetComponents) {
  FakeMessage m;
  // An uppercase host with a port shows that @authority and @target-uri lowercase the host and
  // keep port 8080, which is not the default of http.
  m.scheme = "http";
  m.authority = "Example.COM:8080";
  sf::InnerList input;
  for (const char* name :
       {"@method", "@target-uri", "@authority", "@scheme", "@request-target", "@path", "@query"}) {
    // The name has to be the string alternative of BareItem, since that is the one written in
    // quotes.
    input.items.push_back({std::string(name), {}});
  }
  errors::Result<std::string> base = SignatureBase(m, input);
  ASSERT_FALSE(base.error) << base.error.Text();
  EXPECT_EQ(base.value,
            "\"@method\": POST\n"
            "\"@target-uri\": http://example.com:8080/foo?param=Value&Pet=dog\n"
            "\"@authority\": example.com:8080\n"
            "\"@scheme\": http\n"
            "\"@request-target\": /foo?param=Value&Pet=dog\n"
            "\"@path\": /foo\n"
            "\"@query\": ?param=Value&Pet=dog\n"
            "\"@signature-params\": (\"@method\" \"@target-uri\" \"@authority\" \"@scheme\" "
            "\"@request-target\" \"@path\" \"@query\")");
  // A target without "?" still gives @query a value, a lone "?".
  m.target = "/foo";
  EXPECT_EQ(SignatureBase(m, {{{std::string("@query"), {}}}, {}}).value,
            "\"@query\": ?\n\"@signature-params\": (\"@query\")");
}

TEST(SignatureTest, RefusesComponentsItCannotResolveSafely) {
  FakeMessage m;
  // The base gives each component a line of its own, so a value with a line break could read as a
  // second component. It has to be refused, not copied in.
  m.fields = {{"x-split", "a\nb"}};
  const struct {
    sf::Item component;
    std::string_view error;
  } cases[] = {
      {{std::string("@query-param"), {{"name", std::string("Pet")}}},
       "component @query-param has parameters, which are not supported"},
      {{std::string("@status"), {}}, "component @status is not supported"},
      {{std::string("X-Upper"), {}}, "component X-Upper is not lowercase"},
      {{std::string("x-absent"), {}}, "covered field x-absent is absent"},
      {{std::string("x-split"), {}}, "component x-split holds a line break"},
  };
  for (const auto& c : cases) {
    errors::Result<std::string> base = SignatureBase(m, {{c.component}, {}});
    EXPECT_EQ(base.error.Text(), c.error);
  }
}

TEST(SignatureTest, SelectsTheServicesSignatureAndChecksItsParameters) {
  // Stands in for the lookup of the service's keys: the prefix of the keyid alone decides whose
  // signature it is.
  auto ours = [](std::string_view keyid) { return keyid.starts_with("ours."); };
  // Thirty-two bytes, the size of an HMAC-SHA256, but not a real one: selection reads the form and
  // leaves the check of the value to VerifyHmacSha256.
  const std::string value = "sig=:" + Base64(std::string(32, 'x')) + ":";
  // Each case but the first two breaks one thing. The keyid is judged before the error is looked
  // at, so a fault in a signature of ours is reported, while one in a signature of others is
  // passed over. A created time of the wrong type, "1" in quotes, counts as none.
  const struct {
    std::string input;
    std::string signature;
    std::string_view error;  // empty: selected
  } cases[] = {
      {R"(sig=("@method");created=1;keyid="ours.a";nonce="n";expires=9;alg="hmac-sha256")", value,
       ""},
      // Another party's signature first, malformed for us: passed over.
      {R"(proxy=("@method");keyid="theirs", sig=("@method");created=1;keyid="ours.a")",
       value + ", proxy=:AA==:", ""},
      {R"(sig=("@method");created=1;keyid="theirs")", value,
       "no signature with a keyid of the service's keys"},
      {R"(sig=("@method");keyid="ours.a")", value, "signature sig: no created time"},
      {R"(sig=("@method");created="1";keyid="ours.a")", value, "signature sig: no created time"},
      {R"(sig=("@method");created=1;keyid="ours.a";alg="rsa-pss-sha512")", value,
       "signature sig: alg is not hmac-sha256"},
      {R"(sig=("@method" "@method");created=1;keyid="ours.a")", value,
       "signature sig: component @method is covered twice"},
      {R"(sig=("@method");created=1;keyid="ours.a";nonce=1)", value,
       "signature sig: nonce is not a string"},
      {R"(sig=("@method");created=1;keyid="ours.a")",
       "other=:AA==:", "signature sig: no byte sequence in Signature"},
      // Not an inner list: whose it is cannot be told.
      {R"(sig="@method";created=1;keyid="ours.a")", value,
       "no signature with a keyid of the service's keys"},
      {R"(sig=("@method";created=1)", value, "Signature-Input is not a valid dictionary"},
      {R"(sig=("@method");created=1;keyid="ours.a")", "sig=:x",
       "Signature is not a valid dictionary"},
  };
  for (const auto& c : cases) {
    errors::Result<Signature> sig = SelectSignature(c.input, c.signature, ours);
    // A result without an error has an empty text, so the same comparison serves the selected
    // cases and the refused ones.
    EXPECT_EQ(sig.error.Text(), c.error) << c.input;
  }
  // The first case again, this time for what was read: the optional parameters are filled and the
  // value is decoded from base64.
  errors::Result<Signature> sig = SelectSignature(cases[0].input, cases[0].signature, ours);
  EXPECT_EQ(sig.value.keyid, "ours.a");
  EXPECT_EQ(sig.value.nonce, "n");
  EXPECT_EQ(sig.value.expires, 9);
  EXPECT_EQ(sig.value.value, std::string(32, 'x'));
}

TEST(SignatureTest, AsksForTheMethodTheWholeTargetAndTheBodysDigest) {
  // Builds a Signature without parsing, so covers_digest must be set by hand to agree with the
  // names. The name is compared before it is moved into the item.
  auto covering = [](std::vector<std::string> names) {
    Signature sig;
    for (std::string& n : names) {
      if (n == "content-digest") sig.covers_digest = true;
      sig.input.items.push_back({std::move(n), {}});
    }
    return sig;
  };
  // CheckCoverage returns an error, so EXPECT_FALSE means the coverage is enough and EXPECT_TRUE
  // that it is refused. The second line shows that the order of the components does not matter.
  EXPECT_FALSE(CheckCoverage(covering({"@method", "@target-uri"}), false));
  EXPECT_FALSE(CheckCoverage(covering({"@authority", "@query", "@method", "@path"}), false));
  EXPECT_FALSE(CheckCoverage(covering({"@method", "@target-uri", "content-digest"}), true));
  // Missing in turn: the method, the query beside @authority and @path, and the digest of a
  // request that has a body.
  EXPECT_TRUE(CheckCoverage(covering({"@target-uri"}), false));
  EXPECT_TRUE(CheckCoverage(covering({"@method", "@authority", "@path"}), false));
  EXPECT_TRUE(CheckCoverage(covering({"@method", "@target-uri"}), true));
}

// RFC 9530 section 2's example body and its sha-256 digest.
TEST(SignatureTest, ChecksTheContentDigestWholeOrInPieces) {
  // The sha-512 member stands first, so the sha-256 one has to be found by its key and not by its
  // place.
  errors::Result<std::string> expected = ContentDigestSha256(
      "sha-512=:WZDPaVn/"
      "7XgHaAy8pmojAkGWoRx2UFChF41A2svX+TaPm+AbwAgBWnrIiYllu7BNNyealdVLvRwEmTHWXvJwew==:, "
      "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:");
  ASSERT_FALSE(expected.error) << expected.error.Text();
  BodyDigest whole;
  whole.Update("{\"hello\": \"world\"}");
  EXPECT_TRUE(DigestMatches(whole.Final(), expected.value));
  // Final may be called once per object, so each way of feeding the body gets a digest of its own.
  // The split falls inside the JSON text to show that piece boundaries leave no trace.
  BodyDigest pieces;
  pieces.Update("{\"hello\": ");
  pieces.Update("\"world\"}");
  EXPECT_TRUE(DigestMatches(pieces.Final(), expected.value));
  BodyDigest other;
  other.Update("{\"hello\": \"world\"} ");
  EXPECT_FALSE(DigestMatches(other.Final(), expected.value));

  // A missing member, a value of one byte where SHA-256 has 32, and a token in place of a byte
  // sequence give the same error. A byte sequence without its closing colon fails earlier, in the
  // dictionary parser.
  EXPECT_EQ(ContentDigestSha256("sha-512=:AA==:").error.Text(),
            "Content-Digest has no sha-256 value");
  EXPECT_EQ(ContentDigestSha256("sha-256=:AA==:").error.Text(),
            "Content-Digest has no sha-256 value");
  EXPECT_EQ(ContentDigestSha256("sha-256=abc").error.Text(), "Content-Digest has no sha-256 value");
  EXPECT_EQ(ContentDigestSha256("sha-256=:").error.Text(),
            "Content-Digest is not a valid dictionary");
}

}  // namespace
}  // namespace qel::httpsig
