/*
 * Turns the keyid of a signature into an HMAC key, using RSA private keys read once at start.
 * Split cuts the keyid at its first dot, finds the ring's key by the text before it and decodes
 * the rest; Unwrap then decrypts those bytes with the same key. KeyCache works on the whole keyid,
 * so a hit needs neither step. UnwrapPacer touches neither ring nor cache: it is told the CPU time
 * an unwrap took and answers with a pause. Failures to load or unwrap come back as an Error beside
 * an empty value.
 */
#include "framework/httpsig/keys.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qel::httpsig {
namespace {

using errors::Error;

constexpr int kMinRsaBits = 2048;

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Unpadded base64url (RFC 4648 section 5); absent on any other character
// or a length no encoding has.
std::optional<std::string> DecodeBase64Url(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Four characters carry three bytes, and a tail of two or three carries one or two. A single one
  // left over has six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits are never masked off; they shift out of the top of the unsigned word. At most 12
    // bits are pending here. "QQ" gives 'A' with four zero bits left, while "QR" leaves 0001 and
    // is refused after the loop.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Bits left over must be zero: one text per key.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Fingerprint(EVP_PKEY* key) {
  // A null pointer makes i2d_PUBKEY allocate the buffer itself, so it has to go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) return std::string();
  unsigned char digest[32];
  unsigned int digest_size = 0;
  EVP_Digest(der, static_cast<size_t>(size), digest, &digest_size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string hex;
  // Two digits per byte, leading zero kept (0x0a gives "0a"), so the text has 64 characters. Load
  // and Find compare it exactly, hence uppercase digits would not match.
  for (unsigned int i = 0; i < digest_size; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

errors::Result<std::unique_ptr<KeyRing>> KeyRing::Load(const std::vector<KeyFileConf>& keys) {
  std::unique_ptr<KeyRing> ring(new KeyRing());
  auto fail = [](std::string text) {
    return errors::Result<std::unique_ptr<KeyRing>>{nullptr, Error::New(std::move(text))};
  };
  for (const KeyFileConf& conf : keys) {
    std::unique_ptr<FILE, FileClose> file(std::fopen(conf.key_file.c_str(), "r"));
    if (!file) return fail(fmt::format("key file {} cannot be read", conf.key_file));
    EVP_PKEY* pkey = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
    if (pkey == nullptr) {
      return fail(fmt::format("key file {} holds no unencrypted PEM private key", conf.key_file));
    }
    // From here the ring owns pkey, and the failure returns below free it through ~KeyRing. Key
    // has no destructor of its own, so the vector can grow without freeing anything.
    ring->keys_.push_back({std::string(), pkey, 0});
    Key& key = ring->keys_.back();
    if (EVP_PKEY_base_id(pkey) != EVP_PKEY_RSA) {
      return fail(fmt::format("key file {} holds no RSA key; only RSA keys unwrap signature keys",
                              conf.key_file));
    }
    // Type and size are checked before the fingerprint, so a key of the wrong kind is reported as
    // that even when its fingerprint is wrong too.
    if (EVP_PKEY_bits(pkey) < kMinRsaBits) {
      return fail(fmt::format("key file {} holds an RSA key of {} bits; at least {} are needed",
                              conf.key_file, EVP_PKEY_bits(pkey), kMinRsaBits));
    }
    key.fingerprint = Fingerprint(pkey);
    // The modulus length in bytes, 256 for 2048 bits. Split holds the wrapped key to it and Unwrap
    // sizes its buffer by it.
    key.size = static_cast<size_t>(EVP_PKEY_get_size(pkey));
    if (key.fingerprint != conf.fingerprint) {
      return fail(fmt::format("the fingerprint of key file {} is {}, not the configured {}",
                              conf.key_file, key.fingerprint, conf.fingerprint));
    }
    // Compares with the earlier keys only; the bound leaves out the last entry, which is this key
    // itself.
    for (size_t i = 0; i + 1 < ring->keys_.size(); ++i) {
      if (ring->keys_[i].fingerprint == key.fingerprint) {
        return fail(fmt::format("key {} is configured twice", key.fingerprint));
      }
    }
  }
  return {std::move(ring), Error()};
}

KeyRing::~KeyRing() {
  for (Key& k : keys_) EVP_PKEY_free(k.pkey);
}

// The pointer leads into keys_, so it is good for as long as the ring lives, since the vector does
// not change after Load.
const KeyRing::Key* KeyRing::Find(std::string_view fingerprint) const {
  for (const Key& k : keys_) {
    if (k.fingerprint == fingerprint) return &k;
  }
  return nullptr;
}

// The part after the dot is not decoded here, so a keyid accepted by Knows can still be refused by
// Split.
bool KeyRing::Knows(std::string_view keyid) const {
  const size_t dot = keyid.find('.');
  return dot != std::string_view::npos && Find(keyid.substr(0, dot)) != nullptr;
}

std::optional<std::pair<std::string_view, std::string>> KeyRing::Split(
    std::string_view keyid) const {
  const size_t dot = keyid.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const Key* key = Find(keyid.substr(0, dot));
  if (key == nullptr) return std::nullopt;
  std::optional<std::string> wrapped = DecodeBase64Url(keyid.substr(dot + 1));
  // RSA-OAEP output is exactly the modulus long.
  if (!wrapped || wrapped->size() != key->size) return std::nullopt;
  // The view is of the ring's own fingerprint, not of the caller's keyid: it may outlive the keyid
  // but not the ring. The wrapped bytes are a string of their own.
  return std::make_pair(std::string_view(key->fingerprint), std::move(*wrapped));
}

errors::Result<std::string> KeyRing::Unwrap(std::string_view fingerprint,
                                            std::string_view wrapped) const {
  const Key* key = Find(fingerprint);
  if (key == nullptr) return {{}, Error::New("no key of that fingerprint")};
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key->pkey, nullptr));
  // OAEP has two hashes, one for the label and one for the mask function. Both must match what the
  // client used, or the decryption fails.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return {{}, Error::New("the key cannot be used for RSA-OAEP")};
  }
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  std::string out(key->size, '\0');
  // Goes in as the room in the buffer and comes out as the length of the plaintext, which OAEP
  // keeps shorter than the modulus; the string is cut to it afterwards.
  size_t size = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, in,
                       wrapped.size()) <= 0) {
    return {{}, Error::New("the wrapped key does not unwrap with RSA-OAEP-SHA256")};
  }
  out.resize(size);
  if (out.size() < kMinHmacKeyBytes) {
    OPENSSL_cleanse(out.data(), out.size());
    return {
        {},
        Error::New(fmt::format("the unwrapped key is shorter than {} bytes", kMinHmacKeyBytes))};
  }
  return {std::move(out), Error()};
}

UnwrapPacer::UnwrapPacer(double share, std::chrono::nanoseconds burst)
    : share_(share), burst_(burst), credit_(burst) {}

std::chrono::nanoseconds UnwrapPacer::After(std::chrono::nanoseconds used,
                                            std::chrono::steady_clock::time_point now) {
  using std::chrono::nanoseconds;
  // The first call has no earlier time to earn from, and needs none because the credit starts at
  // the full burst.
  if (last_) {
    const auto earned =
        nanoseconds(std::llround(static_cast<double>((now - *last_).count()) * share_));
    credit_ = std::min(burst_, credit_ + earned);
  }
  last_ = now;
  // The work is already done, so the credit may go below zero and the debt carries over to later
  // calls. At a share of 0.25, a credit of 1 ms less 4 ms used leaves -3 ms, and the pause is 3 /
  // 0.25 = 12 ms. The share must be above zero for that division.
  credit_ -= used;
  if (credit_ >= nanoseconds::zero()) return nanoseconds::zero();
  // The pause earns the debt back.
  return nanoseconds(std::llround(static_cast<double>(-credit_.count()) / share_));
}

KeyCache::KeyCache(size_t probation, size_t protect)
    : probation_{probation, {}, {}}, protected_{protect, {}, {}} {}

// The index keys are views of the strings inside the list nodes, which stay put as the list
// changes. The keyid must not be in the segment yet: emplace would keep the old index entry. At
// capacity zero the new entry itself comes straight back.
std::optional<KeyCache::Entry> KeyCache::Segment::Push(Entry e) {
  order.push_front(std::move(e));
  index.emplace(order.front().first, order.begin());
  if (order.size() <= capacity) return std::nullopt;
  auto last = std::prev(order.end());
  // Must come before the move below, which may change the characters the index key views.
  index.erase(std::string_view(last->first));
  Entry out = std::move(*last);
  order.erase(last);
  return out;
}

// The iterator is taken by value because the caller's copy sits in the index entry that the first
// line erases.
KeyCache::Entry KeyCache::Segment::Take(std::list<Entry>::iterator it) {
  index.erase(std::string_view(it->first));
  Entry e = std::move(*it);
  order.erase(it);
  return e;
}

KeyCache::Key KeyCache::Find(std::string_view keyid) {
  std::lock_guard lock(mu_);
  if (auto it = protected_.index.find(keyid); it != protected_.index.end()) {
    // Splicing relinks the node without moving it, so the index entry stays valid.
    protected_.order.splice(protected_.order.begin(), protected_.order, it->second);
    return it->second->second;
  }
  auto it = probation_.index.find(keyid);
  if (it == probation_.index.end()) return nullptr;
  // Used again: the key moves to the protected segment; what that pushes
  // out gets another chance on probation.
  Entry e = probation_.Take(it->second);
  Key key = e.second;
  // Take has just freed a place on probation, so this second Push pushes nothing out and its
  // result can be dropped.
  if (std::optional<Entry> out = protected_.Push(std::move(e))) probation_.Push(std::move(*out));
  return key;
}

void KeyCache::Put(std::string_view keyid, Key key) {
  std::lock_guard lock(mu_);
  // Keeps a keyid in at most one segment. When two threads unwrap the same key, the first Put
  // stays and the second is ignored, without renewing the entry's place.
  if (probation_.index.contains(keyid) || protected_.index.contains(keyid)) return;
  probation_.Push({std::string(keyid), std::move(key)});
}

}  // namespace qel::httpsig
