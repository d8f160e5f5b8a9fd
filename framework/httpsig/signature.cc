/*
 * Reads request signatures, rebuilds the text they sign and computes or checks its HMAC-SHA256.
 * ParseSignatures yields two dictionaries, ReadSignature takes one label's entry from them, and
 * CheckCoverage demands a minimum of signed components. AppendSignatureBase then writes the signed
 * text from the message, for HmacKey to sign or verify. The body is tied in separately: BodyDigest
 * hashes it piece by piece, and DigestMatches compares the result with the value
 * ContentDigestSha256 reads from the field, which counts as signed only if the signature covers
 * content-digest.
 */
#include "framework/httpsig/signature.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace qel::httpsig {
namespace {

using errors::Error;

// SHA-256 fetched once: OpenSSL 3 looks an algorithm up on every use of
// EVP_sha256(), which costs more than hashing a signature base.
const EVP_MD* FetchedSha256() {
  // A function-local static is set up once even when threads race to it, and it is kept for the
  // life of the process.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// The view does not own the bytes, so the container must outlive it.
std::string_view AsText(const auto& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

const std::string* AsString(const sf::BareItem* item) {
  return item != nullptr ? std::get_if<std::string>(item) : nullptr;
}

// ASCII letters only, whatever the locale; other bytes pass through unchanged.
void AppendLower(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// Appends the value of a derived component; false when `name` is none we know.
bool AppendDerived(std::string& out, const Message& m, std::string_view name) {
  const std::string_view target = m.Target();
  // For "/a?b=1" the mark is 2, giving the path "/a" and the query "?b=1". Without a question mark
  // it is npos, and substr(0, npos) takes the whole target as the path.
  const size_t mark = target.find('?');
  if (name == "@method") {
    out += m.Method();
  } else if (name == "@authority") {
    AppendLower(out, m.Authority());
  } else if (name == "@scheme") {
    out += m.Scheme();
  } else if (name == "@target-uri") {
    out += m.Scheme();
    out += "://";
    AppendLower(out, m.Authority());
    out += target;
  } else if (name == "@request-target") {
    out += target;
  } else if (name == "@path") {
    const std::string_view path = target.substr(0, mark);
    out += path.empty() ? std::string_view("/") : path;
  } else if (name == "@query") {
    // The query keeps its question mark, and a target without one still gives "?", so "/a" and
    // "/a?" read the same here.
    out += mark == std::string_view::npos ? std::string_view("?") : target.substr(mark);
  } else {
    return false;
  }
  return true;
}

// Looks at names only, not at a component's parameters; AppendSignatureBase is what refuses a
// component that has some.
bool Covers(const Signature& sig, std::string_view name) {
  for (const sf::Item& item : sig.input.items) {
    if (const std::string* s = std::get_if<std::string>(&item.value); s != nullptr && *s == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

Error ParseSignatures(std::string_view signature_input, std::string_view signature,
                      sf::Dictionary& inputs, sf::Dictionary& values) {
  std::optional<sf::Dictionary> in = sf::ParseDictionary(signature_input);
  if (!in) return Error::New("Signature-Input is not a valid dictionary");
  std::optional<sf::Dictionary> sig = sf::ParseDictionary(signature);
  if (!sig) return Error::New("Signature is not a valid dictionary");
  // Assigned only once both texts have parsed, so on an error the caller's dictionaries are
  // unchanged.
  inputs = std::move(*in);
  values = std::move(*sig);
  return Error();
}

errors::Result<Signature> ReadSignature(const std::string& label, sf::Member&& input,
                                        const sf::Dictionary& values) {
  Signature sig;
  sig.label = label;
  // Returns a copy of sig as filled so far. The keyid is read first, so later errors come with the
  // label and keyid of the signature they concern.
  auto fail = [&sig](std::string why) { return errors::Result<Signature>{sig, Error::New(why)}; };
  sf::InnerList* list = std::get_if<sf::InnerList>(&input);
  if (list == nullptr) return fail("signature " + label + ": its input is not an inner list");
  sig.input = std::move(*list);
  // Bound after the move, so it refers to the parameters inside sig and not to the emptied input.
  const sf::Parameters& params = sig.input.params;
  if (const std::string* keyid = AsString(sf::Find(params, "keyid"))) sig.keyid = *keyid;
  // A keyid that is missing, not a string or empty ends up here alike.
  if (sig.keyid.empty()) return fail("signature " + label + ": no keyid");
  const sf::Member* value = sf::Find(values, label);
  const sf::Item* item = value != nullptr ? std::get_if<sf::Item>(value) : nullptr;
  const sf::Bytes* bytes = item != nullptr ? std::get_if<sf::Bytes>(&item->value) : nullptr;
  if (bytes == nullptr) return fail("signature " + label + ": no byte sequence in Signature");
  sig.value = bytes->bytes;
  // alg may be left out, but if given it must be this one.
  if (const sf::BareItem* alg = sf::Find(params, "alg")) {
    const std::string* name = AsString(alg);
    if (name == nullptr || *name != "hmac-sha256") {
      return fail("signature " + label + ": alg is not hmac-sha256");
    }
  }
  const sf::BareItem* created = sf::Find(params, "created");
  if (created == nullptr || !std::holds_alternative<int64_t>(*created)) {
    return fail("signature " + label + ": no created time");
  }
  // The times are only read here; nothing in this function compares them with a clock.
  sig.created = std::get<int64_t>(*created);
  if (const sf::BareItem* expires = sf::Find(params, "expires")) {
    if (!std::holds_alternative<int64_t>(*expires)) {
      return fail("signature " + label + ": expires is not an integer");
    }
    sig.expires = std::get<int64_t>(*expires);
  }
  if (const sf::BareItem* nonce = sf::Find(params, "nonce")) {
    const std::string* text = AsString(nonce);
    if (text == nullptr || text->empty())
      return fail("signature " + label + ": nonce is not a string");
    sig.nonce = *text;
  }
  for (size_t i = 0; i < sig.input.items.size(); ++i) {
    const std::string* name = std::get_if<std::string>(&sig.input.items[i].value);
    if (name == nullptr) return fail("signature " + label + ": a component is not a string");
    for (size_t j = 0; j < i; ++j) {
      // The earlier items have passed the string check above, so get_if cannot give null. Names
      // alone are compared: the same name with other parameters still counts as covered twice.
      if (*std::get_if<std::string>(&sig.input.items[j].value) == *name) {
        return fail("signature " + label + ": component " + *name + " is covered twice");
      }
    }
    if (*name == "content-digest") sig.covers_digest = true;
  }
  return {std::move(sig), Error()};
}

errors::Result<std::string> SignatureBase(const Message& message, const sf::InnerList& input) {
  std::string base;
  // On an error the partly written text is dropped, which callers of AppendSignatureBase have to
  // do themselves.
  if (Error e = AppendSignatureBase(base, message, input)) return {{}, e};
  return {std::move(base), Error()};
}

// Writes one line per component in the order the signature lists them, since the signer hashed
// them in that order; a POST gives "@method": POST with the name in quotes. What base already
// holds is kept, and on an error it is left with the lines written so far.
Error AppendSignatureBase(std::string& base, const Message& message, const sf::InnerList& input) {
  for (const sf::Item& item : input.items) {
    const std::string* name = std::get_if<std::string>(&item.value);
    if (name == nullptr) return Error::New("a component is not a string");
    if (!item.params.empty()) {
      return Error::New("component " + *name + " has parameters, which are not supported");
    }
    sf::AppendString(base, *name);
    base += ": ";
    // Marks where the value starts, so the line break search below skips the newlines that end
    // earlier lines.
    const size_t value_at = base.size();
    if (name->starts_with('@')) {
      if (!AppendDerived(base, message, *name)) {
        return Error::New("component " + *name + " is not supported");
      }
    } else {
      if (std::any_of(name->begin(), name->end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return Error::New("component " + *name + " is not lowercase");
      }
      std::optional<std::string> value = message.Field(*name);
      // An absent field is an error, while a present but empty one is signed as an empty value.
      if (!value) return Error::New("covered field " + *name + " is absent");
      base += *value;
    }
    // A line break in a value would forge further lines of the base.
    if (base.find('\r', value_at) != std::string::npos ||
        base.find('\n', value_at) != std::string::npos) {
      return Error::New("component " + *name + " holds a line break");
    }
    base.push_back('\n');
  }
  // The last line has no newline after it. The parameters are written out again from the parsed
  // list, not copied from the header text.
  base += "\"@signature-params\": ";
  sf::AppendInnerList(base, input);
  return Error();
}

Error CheckCoverage(const Signature& sig, bool has_body) {
  if (!Covers(sig, "@method")) return Error::New("the signature does not cover @method");
  // Method, host, path and query must all be signed. @method, @path and @query without @authority
  // are refused, because the host would then be left open.
  if (!Covers(sig, "@target-uri") &&
      !(Covers(sig, "@authority") && Covers(sig, "@path") && Covers(sig, "@query"))) {
    return Error::New("the signature covers neither @target-uri nor @authority, @path and @query");
  }
  if (has_body && !sig.covers_digest) {
    return Error::New("the request has a body and the signature does not cover content-digest");
  }
  return Error();
}

// HMAC hashes a 64-byte block of key XOR 0x36 before the data, and one of key XOR 0x5c before that
// inner digest. Both blocks depend on the key alone, so they are hashed once here and Sign starts
// from the saved states. A key over 64 bytes is first replaced by its SHA-256: 100 bytes become
// 32, followed by 32 zeros, while a key of exactly 64 is used as it is.
HmacKey::HmacKey(std::string_view key) : inner_(EVP_MD_CTX_new()), outer_(EVP_MD_CTX_new()) {
  constexpr size_t kBlock = 64;
  std::array<unsigned char, 32> hashed_key{};
  if (key.size() > kBlock) {
    unsigned int size = 0;
    EVP_Digest(key.data(), key.size(), hashed_key.data(), &size, FetchedSha256(), nullptr);
    key = AsText(hashed_key);
  }
  std::array<unsigned char, kBlock> pad{};
  for (size_t i = 0; i < kBlock; ++i) {
    // The cast keeps the low eight bits, so a key byte above 0x7f comes out right even where char
    // is signed.
    pad[i] = static_cast<unsigned char>((i < key.size() ? key[i] : 0) ^ 0x36);
  }
  EVP_DigestInit_ex(inner_.get(), FetchedSha256(), nullptr);
  EVP_DigestUpdate(inner_.get(), pad.data(), pad.size());
  // Turns key XOR 0x36 into key XOR 0x5c in place, as the two 0x36 cancel out.
  for (unsigned char& c : pad) c ^= 0x36 ^ 0x5c;
  EVP_DigestInit_ex(outer_.get(), FetchedSha256(), nullptr);
  EVP_DigestUpdate(outer_.get(), pad.data(), pad.size());
  // The pad gives the key away to whoever knows the constant. OPENSSL_cleanse is used because a
  // compiler may drop a plain memset on memory that is about to go.
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(hashed_key.data(), hashed_key.size());
}

std::array<unsigned char, 32> HmacKey::Sign(std::string_view data) const {
  // Each use continues a copy of the keyed states in a context of the
  // thread's own; the states themselves are only read.
  thread_local const MdCtx work(EVP_MD_CTX_new());
  std::array<unsigned char, 32> inner{};
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  // The copy replaces whatever the last call left in the context, so no reset is needed in
  // between.
  EVP_MD_CTX_copy_ex(work.get(), inner_.get());
  EVP_DigestUpdate(work.get(), data.data(), data.size());
  EVP_DigestFinal_ex(work.get(), inner.data(), &size);
  EVP_MD_CTX_copy_ex(work.get(), outer_.get());
  EVP_DigestUpdate(work.get(), inner.data(), inner.size());
  EVP_DigestFinal_ex(work.get(), out.data(), &size);
  return out;
}

bool HmacKey::Verify(std::string_view data, std::string_view value) const {
  const std::array<unsigned char, 32> mac = Sign(data);
  // The length is checked first because CRYPTO_memcmp reads 32 bytes from both sides; a shortened
  // value is refused. Its running time does not show where the bytes differ.
  return value.size() == mac.size() && CRYPTO_memcmp(mac.data(), value.data(), mac.size()) == 0;
}

std::array<unsigned char, 32> HmacSha256(std::string_view key, std::string_view data) {
  // Prepares the key anew on each call; for repeated use of one key, a kept HmacKey saves that
  // work.
  return HmacKey(key).Sign(data);
}

bool VerifyHmacSha256(std::string_view key, std::string_view base, std::string_view value) {
  return HmacKey(key).Verify(base, value);
}

errors::Result<std::string> ContentDigestSha256(std::string_view field) {
  std::optional<sf::Dictionary> dict = sf::ParseDictionary(field);
  if (!dict) return {{}, Error::New("Content-Digest is not a valid dictionary")};
  // Digests under other names are ignored, but a sha-256 entry has to be there and be a byte
  // sequence of 32 bytes. The result is raw bytes, as DigestMatches expects.
  const sf::Member* member = sf::Find(*dict, "sha-256");
  const sf::Item* item = member != nullptr ? std::get_if<sf::Item>(member) : nullptr;
  const sf::Bytes* bytes = item != nullptr ? std::get_if<sf::Bytes>(&item->value) : nullptr;
  if (bytes == nullptr || bytes->bytes.size() != 32) {
    return {{}, Error::New("Content-Digest has no sha-256 value")};
  }
  return {bytes->bytes, Error()};
}

BodyDigest::BodyDigest() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_.get(), FetchedSha256(), nullptr);
}

// The digest depends only on the bytes in order, not on how they are split over calls.
void BodyDigest::Update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

// Ends the hash: the context is not set up again, so neither Update nor Final may follow. With no
// Update before it, the result is the digest of an empty body.
std::array<unsigned char, 32> BodyDigest::Final() {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_.get(), out.data(), &size);
  return out;
}

bool DigestMatches(const std::array<unsigned char, 32>& digest, std::string_view expected) {
  // Checked first, so the comparison does not read past the end of a shorter value.
  return expected.size() == digest.size() &&
         CRYPTO_memcmp(digest.data(), expected.data(), digest.size()) == 0;
}

}  // namespace qel::httpsig
