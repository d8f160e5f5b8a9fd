/*
 * Decides under one lock whether a nonce is new, keeping held_ for lookup and due_ for expiry
 * order in step.
 */
#include "framework/httpsig/nonces.h"

namespace qel::httpsig {

NonceStore::Outcome NonceStore::Record(std::string_view nonce, int64_t until, int64_t now) {
  std::lock_guard lock(mu_);
  // Strictly earlier: a nonce kept until 100 is still held at 100 and goes at 101.
  while (!due_.empty() && due_.top().first < now) {
    held_.erase(due_.top().second);
    due_.pop();
  }
  std::string key(nonce);
  if (held_.contains(key)) return Outcome::kReplayed;
  if (held_.size() >= capacity_) return Outcome::kFull;
  held_.insert(key);
  due_.emplace(until, std::move(key));
  return Outcome::kFresh;
}

}  // namespace qel::httpsig
