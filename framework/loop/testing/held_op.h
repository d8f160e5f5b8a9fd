// An operation on a loop's completion queue that stays out until it is
// cancelled (an alarm an hour away): a backend call that takes its time,
// with no backend. For tests and benches of the loop.
#pragma once

#include <grpcpp/alarm.h>

#include <chrono>

#include "framework/loop/loop.h"

namespace qel::loop::testing {

class HeldOp final : public Completion {
 public:
  // From `loop`'s thread.
  void Start(EventLoop& loop) {
    loop.Started(this);
    alarm_.Set(loop.Queue(), std::chrono::system_clock::now() + std::chrono::hours(1), Tag());
  }
  void Complete(bool ok) override {
    completed = true;
    completed_ok = ok;
  }
  void Cancel() override { alarm_.Cancel(); }

  bool completed = false;
  bool completed_ok = false;

 private:
  grpc::Alarm alarm_;
};

}  // namespace qel::loop::testing
