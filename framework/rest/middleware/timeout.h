// Timeout: the request's deadline, Timeout after it passed the router. The
// handler's backend calls end with it; when it passes first the server
// answers 503 "request timeout" and drops the handler's own answer.
#pragma once

#include <chrono>

#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class TimeoutMiddleware final : public Middleware {
 public:
  explicit TimeoutMiddleware(std::chrono::milliseconds timeout)
      : Middleware(kEnter), timeout_(timeout) {}
  bool Enter(Call& call) override {
    call.ctx = call.ctx.WithTimeout(timeout_);
    return true;
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace qel::rest
