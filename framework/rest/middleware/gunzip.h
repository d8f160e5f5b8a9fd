// Gunzip: a body sent with Content-Encoding gzip reaches the handler
// decoded, without the header. A decoded body over the bound is answered
// 413, one that does not decode 400. Routes that stream their body get it
// as sent.
#pragma once

#include <cstdint>

#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class GunzipMiddleware final : public Middleware {
 public:
  // `limit` bounds the decoded body.
  explicit GunzipMiddleware(uint64_t limit) : Middleware(kEnter), limit_(limit) {}
  bool Enter(Call& call) override;

 private:
  uint64_t limit_;
};

}  // namespace qel::rest
