// MaxBytes: the largest request body. It acts while the body is read, before
// any other unit sees the request: the session gives it to the request
// parser (a larger body is answered 413 and the connection closed), and
// Gunzip bounds the decoded body by it too.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class MaxBytesMiddleware final : public Middleware {
 public:
  explicit MaxBytesMiddleware(uint64_t limit) : Middleware(0), limit_(limit) {}
  std::optional<uint64_t> BodyLimit() const override { return limit_; }

 private:
  uint64_t limit_;
};

}  // namespace qel::rest
