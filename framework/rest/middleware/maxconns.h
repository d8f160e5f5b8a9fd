// MaxConns: at most this many requests in handlers at once; more are
// answered 503 at once. The server counts a request in flight before any
// unit sees it, so two requests never both take the last place.
#pragma once

#include <cstdint>

#include "framework/logx/logx.h"
#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class MaxConnsMiddleware final : public Middleware {
 public:
  explicit MaxConnsMiddleware(int64_t limit) : Middleware(kEnter), limit_(limit) {}
  bool Enter(Call& call) override {
    if (call.in_flight <= limit_) return true;
    logx::Logger(call.ctx).Errorf("concurrent connections over {}, rejected with code {}", limit_,
                                  503);
    call.response =
        Plain(http::status::service_unavailable, call.version, "503 service unavailable\n");
    return false;
  }

 private:
  int64_t limit_;
};

}  // namespace qel::rest
