// Faults that tests ask for: the next calls of a method fail with a chosen
// status and sub code, or are held back for a while before they run.
//
// All methods may be called from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cascading_dev {

struct FaultRule {
  // A method name of the service, or "*" for every method.
  std::string method;
  // How many calls the rule applies to; negative means until cleared.
  int times = 1;
  std::chrono::milliseconds delay{0};
  // Absent: after the delay the call runs normally.
  std::optional<grpc::StatusCode> code;
  // With a sub code the failure carries the backend's error record.
  std::optional<int> sub_code;
  std::string message = "injected fault";
};

class FaultInjector {
 public:
  void Add(FaultRule rule);
  void Clear();
  // The first rule that applies to a call of `method`, used up by one call.
  std::optional<FaultRule> Take(std::string_view method);
  std::vector<FaultRule> Pending() const;

 private:
  mutable std::mutex mu_;
  std::deque<FaultRule> rules_;
};

}  // namespace qel::cascading_dev
