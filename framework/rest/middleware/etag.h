// ETag: GET answers of the routes that allow it (RouteOptions::conditional)
// carry a strong ETag, a 128-bit hash of the exact body sent; a request
// whose If-None-Match holds that tag (or `*`) is answered 304 Not Modified
// without a body. Only 200 answers get a tag: a failure is never "not
// modified". It stands before Compression in the chain, so it sees the
// answer compressed: the tag is that of the bytes sent, one per coding.
//
// Stateless; any loop thread may use it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

// The strong entity tag of `body`: its XXH3 128-bit hash, quoted.
std::string EntityTag(std::string_view body);

// Whether an If-None-Match value holds `tag` (compared weakly, as that
// header is) or is `*`.
bool NoneMatchHolds(std::string_view if_none_match, std::string_view tag);

class ETagMiddleware final : public Middleware {
 public:
  ETagMiddleware() : Middleware(kLeave | kAround) {}
  // Conditional requests: their If-None-Match is kept while the rest runs.
  bool Wraps(const Call& call) const override;
  boost::asio::awaitable<void> Handle(Call& call, Next next) override;
  // Tags the answers of the requests it does not wrap.
  void Leave(Call& call) override;
};

}  // namespace qel::rest
