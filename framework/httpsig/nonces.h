// The nonces of the signatures a process has accepted, each kept until its
// signature expires, so a signed request cannot be sent twice. Per process:
// replicas of the service do not share them.
//
// Any thread may use a NonceStore; each call locks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel::httpsig {

class NonceStore {
 public:
  enum class Outcome { kFresh, kReplayed, kFull };

  // Holds at most `capacity` nonces.
  explicit NonceStore(size_t capacity) : capacity_(capacity) {}
  // Records `nonce` until `until` (Unix seconds), forgetting those whose time
  // is before `now`. kReplayed when it is held already; kFull when the store
  // holds `capacity` nonces still in time (it is then not recorded).
  Outcome Record(std::string_view nonce, int64_t until, int64_t now);

 private:
  using Due = std::pair<int64_t, std::string>;
  std::mutex mu_;
  size_t capacity_;
  std::unordered_set<std::string> held_;
  // Earliest expiry first.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
};

}  // namespace qel::httpsig
