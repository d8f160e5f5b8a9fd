/*
 * Holds the pending rules in one queue behind a mutex, so Take uses rules in the order Add queued
 * them.
 */
#include "tools/cascading-dev/faults.h"

namespace qel::cascading_dev {

void FaultInjector::Add(FaultRule rule) {
  if (rule.times == 0) return;
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

void FaultInjector::Clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

std::optional<FaultRule> FaultInjector::Take(std::string_view method) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->method != "*" && it->method != method) continue;
    FaultRule taken = *it;
    // With times 2 the rule serves two calls and then leaves; a negative count is not decremented,
    // so it stays until Clear.
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    return taken;
  }
  return std::nullopt;
}

std::vector<FaultRule> FaultInjector::Pending() const {
  std::lock_guard lock(mu_);
  return {rules_.begin(), rules_.end()};
}

}  // namespace qel::cascading_dev
