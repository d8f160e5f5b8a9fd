// HTTP Message Signatures (RFC 9421) on requests, with the HMAC-SHA256
// algorithm: choosing the signature of a request to check, the signature
// base its covered components give, the check of its value, and the
// content digest (RFC 9530, sha-256) of a body, whole or as it arrives.
//
// Plain functions over a request's parts, a digest object owned by one
// request, and HMAC keys that any thread may sign with at once.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/errors/error.h"
#include "framework/httpsig/structured_fields.h"

namespace qel::httpsig {

// What a signature may cover of a request.
class Message {
 public:
  virtual ~Message() = default;
  virtual std::string_view Method() const = 0;
  // "http" or "https": how the service itself was reached.
  virtual std::string_view Scheme() const = 0;
  // The Host header, as sent.
  virtual std::string_view Authority() const = 0;
  // The request target as sent: the path and, after "?", the query.
  virtual std::string_view Target() const = 0;
  // The field `lowercase_name`: its field lines with surrounding spaces
  // trimmed and joined with ", "; absent when the request has none.
  virtual std::optional<std::string> Field(std::string_view lowercase_name) const = 0;
};

// One signature of a request, parsed and checked for form.
struct Signature {
  std::string label;
  // The covered components and the signature's parameters.
  sf::InnerList input;
  std::string value;
  std::string keyid;
  int64_t created = 0;
  std::optional<int64_t> expires;
  std::optional<std::string> nonce;
  // Whether the components cover content-digest.
  bool covers_digest = false;
};

// Reads the Signature-Input and Signature field values and picks the first
// signature whose keyid `accept` takes (the service's own keys). The error
// says what is wrong: a malformed field, no signature of ours, a missing or
// malformed parameter (created and keyid are required, alg must be
// hmac-sha256 when given), a covered component given twice.
template <class Accept>
errors::Result<Signature> SelectSignature(std::string_view signature_input,
                                          std::string_view signature, Accept accept);

// Parses both fields and returns each labelled signature in order; used by
// SelectSignature.
errors::Error ParseSignatures(std::string_view signature_input, std::string_view signature,
                              sf::Dictionary& inputs, sf::Dictionary& values);
// Reads one labelled signature; used by SelectSignature. Its keyid is
// filled in whenever the signature has one, even with an error.
errors::Result<Signature> ReadSignature(const std::string& label, sf::Member&& input,
                                        const sf::Dictionary& values);

// The signature base (RFC 9421 section 2.5) of the components and
// parameters `input` over `message`. Supported components: @method,
// @target-uri, @authority, @scheme, @request-target, @path, @query, and
// header fields by name, all without component parameters.
errors::Result<std::string> SignatureBase(const Message& message, const sf::InnerList& input);
// The same, appended to `base` (a caller's reused buffer); on an error
// `base` holds a part of it.
errors::Error AppendSignatureBase(std::string& base, const Message& message,
                                  const sf::InnerList& input);

// Whether the request covers what the service asks: @method, and the whole
// target (@target-uri, or @authority with @path and @query), and
// content-digest when `has_body`.
errors::Error CheckCoverage(const Signature& sig, bool has_body);

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// An HMAC-SHA256 key (RFC 2104) made ready once: the hash states after its
// inner and outer pads, so each use hashes the message and the inner hash
// only. Unchanging once made; any thread may sign with it at once. OpenSSL
// wipes the states when the key goes.
class HmacKey {
 public:
  explicit HmacKey(std::string_view key);
  // The HMAC-SHA256 of `data`.
  std::array<unsigned char, 32> Sign(std::string_view data) const;
  // Whether `value` is the HMAC-SHA256 of `data` (in constant time).
  bool Verify(std::string_view data, std::string_view value) const;

 private:
  MdCtx inner_;
  MdCtx outer_;
};

// The HMAC-SHA256 of `data` under `key`: HmacKey(key).Sign(data).
std::array<unsigned char, 32> HmacSha256(std::string_view key, std::string_view data);

// Whether `value` is the HMAC-SHA256 of `base` under `key` (in constant time).
bool VerifyHmacSha256(std::string_view key, std::string_view base, std::string_view value);

// The sha-256 value of a Content-Digest field; an error when the field is
// malformed or has no sha-256 member.
errors::Result<std::string> ContentDigestSha256(std::string_view field);

// SHA-256 of a body, fed piece by piece as it arrives.
class BodyDigest {
 public:
  BodyDigest();
  void Update(std::string_view bytes);
  // The digest of everything fed; once.
  std::array<unsigned char, 32> Final();

 private:
  MdCtx ctx_;
};

// Whether `digest` is the sha-256 value `expected` (as ContentDigestSha256 gives).
bool DigestMatches(const std::array<unsigned char, 32>& digest, std::string_view expected);

template <class Accept>
errors::Result<Signature> SelectSignature(std::string_view signature_input,
                                          std::string_view signature, Accept accept) {
  sf::Dictionary inputs;
  sf::Dictionary values;
  if (errors::Error e = ParseSignatures(signature_input, signature, inputs, values)) {
    return {{}, e};
  }
  for (auto& [label, member] : inputs) {
    // Signatures for others (a proxy's, say) are passed over, whatever their form.
    errors::Result<Signature> sig = ReadSignature(label, std::move(member), values);
    if (accept(sig.value.keyid)) return sig;
  }
  return {{}, errors::Error::New("no signature with a keyid of the service's keys")};
}

}  // namespace qel::httpsig
