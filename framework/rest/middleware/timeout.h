// Timeout: the request's deadline, Timeout after it passed the router. The
// handler's backend calls end with it; the pipeline stops waiting for the
// handler once it passes, and this unit answers 503 "request timeout" in
// place of the handler's own answer, which is dropped when it comes.
#pragma once

#include <chrono>

#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class TimeoutMiddleware final : public Middleware {
 public:
  explicit TimeoutMiddleware(std::chrono::milliseconds timeout)
      : Middleware(kEnter | kLeave), timeout_(timeout) {}
  bool Enter(Call& call) override {
    call.ctx = call.ctx.WithTimeout(timeout_);
    return true;
  }
  void Leave(Call& call) override {
    if (call.outcome != Call::Outcome::kTimedOut) return;
    call.response =
        Plain(http::status::service_unavailable, call.version, "503 request timeout\n");
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace qel::rest
