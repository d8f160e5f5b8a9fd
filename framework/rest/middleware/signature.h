// Signature: requests signed with HTTP Message Signatures (RFC 9421,
// hmac-sha256) under an HMAC key the client wrapped for one of the
// service's private keys (framework/httpsig says how). A signed request
// must verify: its covered components, its created time within Expiry, its
// nonce not seen before, and its body against its content-digest (a
// streamed body as it arrives). Under Strict every API request must be
// signed; otherwise an unsigned one passes. A refusal is a plain-text 401
// with an Accept-Signature header saying what to sign, and an info line
// saying why. Routes outside the API (their options say so) and the
// diagnostics server are not asked for signatures.
//
// Keys are unwrapped on one worker thread of the unit's own, at a low
// priority, within a share of one CPU and with a bounded queue, so a flood
// of new keys costs the loops at most that share; unwrapped keys are
// cached, ready to sign with. The unit's state is locked
// or atomic; any loop thread runs requests through it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/errors/error.h"
#include "framework/httpsig/keys.h"
#include "framework/httpsig/nonces.h"
#include "framework/rest/config.h"
#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

// Checks the Signature block: an Expiry above zero, Strict only with keys,
// and each key file against its fingerprint. The error stops the start.
errors::Error CheckSignatureConf(const SignatureConf& conf);

class SignatureMiddleware final : public Middleware {
 public:
  // Key unwraps waiting or running at once; more are answered 503.
  static constexpr int kMaxPendingUnwraps = 32;
  // How far in the future a created time may be (clocks differ).
  static constexpr std::chrono::seconds kSkew{30};

  // `keys` may be null (the block holds none): every signature is refused.
  SignatureMiddleware(const SignatureConf& conf, std::unique_ptr<httpsig::KeyRing> keys,
                      std::string scheme);
  ~SignatureMiddleware() override;

  // Wraps signed requests, and all API requests under Strict.
  bool Wraps(const Call& call) const override;
  boost::asio::awaitable<void> Handle(Call& call, Next next) override;

 private:
  // The HMAC key of `keyid`, not in the cache: unwrapped on the worker and
  // cached. Sets `busy` when the worker's queue is full.
  boost::asio::awaitable<errors::Result<httpsig::KeyCache::Key>> Unwrap(const std::string& keyid,
                                                                        bool& busy);

  bool strict_;
  std::chrono::seconds expiry_;
  std::unique_ptr<httpsig::KeyRing> keys_;
  std::string scheme_;
  httpsig::KeyCache cache_;
  // The worker's own.
  httpsig::UnwrapPacer pacer_;
  httpsig::NonceStore nonces_;
  std::atomic<int> pending_{0};
  // Made with the first key to unwrap.
  std::unique_ptr<boost::asio::thread_pool> worker_;
  std::once_flag worker_made_;
};

}  // namespace qel::rest
