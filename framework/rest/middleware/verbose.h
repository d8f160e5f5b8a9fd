// Verbose: one more line per request with its headers and body and the
// answer's status and body. The values of headers that carry secrets
// (Authorization, Cookie, ...) are written as "[hidden]".
#pragma once

#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class VerboseMiddleware final : public Middleware {
 public:
  VerboseMiddleware() : Middleware(kEnter | kWritten) {}
  bool Enter(Call& call) override;
  void Written(Call& call) override;
};

}  // namespace qel::rest
