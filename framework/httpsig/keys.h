// The service's private keys for request signatures, and the HMAC keys
// clients wrap for them. A client picks an HMAC key, encrypts it with
// RSA-OAEP (SHA-256) for one of the service's RSA keys, and names it in a
// signature's keyid as "<fingerprint>.<wrapped key, unpadded base64url>";
// the fingerprint is the lowercase hex SHA-256 of the key's public half in
// DER. Unwrapping is a private-key operation (about a millisecond for
// RSA-2048), so unwrapped keys are kept in a bounded cache.
//
// A KeyRing is read-only once loaded: any thread may unwrap with it at once.
// A KeyCache locks for each lookup; any thread may use it. An UnwrapPacer
// belongs to the one thread it paces.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/errors/error.h"

namespace qel::httpsig {

// Unwrapped HMAC keys shorter than this are refused: a shorter key would be
// weaker than the HMAC-SHA256 it keys.
inline constexpr size_t kMinHmacKeyBytes = 32;

// The lowercase hex SHA-256 of `key`'s public half in DER.
std::string Fingerprint(EVP_PKEY* key);

struct KeyFileConf {
  std::string fingerprint;
  std::string key_file;
};

class KeyRing {
 public:
  // Reads each key file (PEM, unencrypted). The error names the file and
  // the fault: unreadable, no private key, not RSA (EC keys are refused:
  // RSA-OAEP is the one wrapping), shorter than 2048 bits, or a fingerprint
  // that is not the key's (naming both fingerprints).
  static errors::Result<std::unique_ptr<KeyRing>> Load(const std::vector<KeyFileConf>& keys);
  ~KeyRing();

  // Whether `keyid` begins with the fingerprint of a key of the ring and a dot.
  bool Knows(std::string_view keyid) const;
  // Splits a keyid into its key's fingerprint and the wrapped key. Absent
  // when the keyid has not that form or names no key of the ring.
  std::optional<std::pair<std::string_view, std::string>> Split(std::string_view keyid) const;
  // The HMAC key wrapped for the key of `fingerprint` (from Split).
  errors::Result<std::string> Unwrap(std::string_view fingerprint, std::string_view wrapped) const;

 private:
  struct Key {
    std::string fingerprint;
    EVP_PKEY* pkey = nullptr;
    size_t size = 0;
  };
  KeyRing() = default;
  const Key* Find(std::string_view fingerprint) const;

  std::vector<Key> keys_;
};

// Paces the thread that unwraps keys so that it spends at most `share` of
// one CPU over time, after a first burst of `burst` of CPU time: a token
// bucket counted in CPU time. Used by that one thread.
class UnwrapPacer {
 public:
  UnwrapPacer(double share, std::chrono::nanoseconds burst);
  // The pause to take before the next unwrap, given the CPU time `used` by
  // the one just done, at `now`.
  std::chrono::nanoseconds After(std::chrono::nanoseconds used,
                                 std::chrono::steady_clock::time_point now);

 private:
  double share_;
  std::chrono::nanoseconds burst_;
  std::chrono::nanoseconds credit_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

class HmacKey;

// Unwrapped keys by keyid (the wrapped bytes under their key's
// fingerprint), ready to sign with, in two bounded segments: a key seen
// once waits in a small probation segment, a key used again moves to the
// protected one. A flood of keys each used once churns only the probation
// segment, so the keys of clients that come back stay. A key leaves the
// cache when pushed out; the last request using it lets it go.
class KeyCache {
 public:
  using Key = std::shared_ptr<const HmacKey>;
  KeyCache(size_t probation, size_t protect);
  // The key of `keyid`, or null.
  Key Find(std::string_view keyid);
  void Put(std::string_view keyid, Key key);

 private:
  using Entry = std::pair<std::string, Key>;
  struct Segment {
    size_t capacity;
    std::list<Entry> order;  // most recent first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
    // Adds to the front; the entry pushed out, if any.
    std::optional<Entry> Push(Entry e);
    // Removes the entry and returns it.
    Entry Take(std::list<Entry>::iterator it);
  };

  std::mutex mu_;
  Segment probation_;
  Segment protected_;
};

}  // namespace qel::httpsig
