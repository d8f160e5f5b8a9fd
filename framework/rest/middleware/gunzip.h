// Gunzip: a body sent with Content-Encoding gzip reaches the handler
// decoded, without the header. A decoded body over the bound is answered
// 413, one that does not decode 400. Routes that stream their body get it
// as sent. Small bodies are decoded on the loop; larger ones on the units'
// worker threads (workers.h), while the loop serves other requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

enum class GunzipResult { kOk, kTooLarge, kInvalid };

// Decodes a gzip request body in place: one member, or several one after
// another as a gzip file may hold. More than `limit` decoded bytes give
// kTooLarge; a damaged, truncated or trailing-garbage stream gives kInvalid,
// and the body is left as it was in both cases.
//
// The decoded body never needs a block larger than `limit`: the output grows
// by doubling up to the limit and no further, and starts at the size the gzip
// trailer announces when that is plausible, so an honest body is decoded into
// one block of its exact size.
GunzipResult GunzipBody(std::string& body, uint64_t limit);

// Gzip bodies at least this large (as sent) are decoded off the loop.
inline constexpr size_t kGunzipOffLoopBytes = 16 * 1024;

class GunzipMiddleware final : public Middleware {
 public:
  // `limit` bounds the decoded body.
  explicit GunzipMiddleware(uint64_t limit);
  // Wraps only requests with a gzip body; decodes it, then runs `next`
  // unless the body is refused.
  bool Wraps(const Call& call) const override;
  boost::asio::awaitable<void> Handle(Call& call, Next next) override;

 private:
  // Decodes the request's body into `result`, on a worker for a large one.
  boost::asio::awaitable<void> Decode(HttpRequest& req, GunzipResult& result);

  uint64_t limit_;
};

}  // namespace qel::rest
