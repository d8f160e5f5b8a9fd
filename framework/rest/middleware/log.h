// Log: one access line per answered request, once the answer is written:
// "[HTTP] <status> - <method> <target> - <ip>:<port> - <user agent> -
// <duration>", at error level for answers of 500 and over.
#pragma once

#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class LogMiddleware final : public Middleware {
 public:
  LogMiddleware() : Middleware(kWritten) {}
  void Written(Call& call) override;
};

}  // namespace qel::rest
