// Recover: a handler that throws is answered 500 (the server logs the
// failure either way). Without it the connection is closed unanswered.
#pragma once

#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class RecoverMiddleware final : public Middleware {
 public:
  RecoverMiddleware() : Middleware(kLeave) {}
  void Leave(Call& call) override {
    if (call.outcome != Call::Outcome::kFailed) return;
    call.response =
        Plain(http::status::internal_server_error, call.version, "500 internal server error\n");
    call.drop = false;
  }
};

}  // namespace qel::rest
