#include "framework/rest/middleware/etag.h"

#include <xxhash.h>

namespace qel::rest {
namespace {

// GET requests of a route whose answers may be validated.
bool Applies(const Call& call) {
  return call.route != nullptr && call.route->conditional && call.method == "GET";
}

// Tags the answer when it is one to tag; the tag, or empty.
std::string Tag(Call& call) {
  if (call.outcome != Call::Outcome::kAnswered || call.response.result() != http::status::ok) {
    return {};
  }
  std::string tag = EntityTag(call.response.body());
  call.response.set(http::field::etag, tag);
  return tag;
}

}  // namespace

std::string EntityTag(std::string_view body) {
  const XXH128_hash_t h = XXH3_128bits(body.data(), body.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag(34, '"');
  for (int i = 0; i < 16; ++i) {
    tag[1 + i] = kHex[(h.high64 >> (60 - 4 * i)) & 0xf];
    tag[17 + i] = kHex[(h.low64 >> (60 - 4 * i)) & 0xf];
  }
  return tag;
}

bool NoneMatchHolds(std::string_view list, std::string_view tag) {
  size_t i = 0;
  while (i < list.size()) {
    const char c = list[i];
    if (c == ' ' || c == '\t' || c == ',') {
      ++i;
      continue;
    }
    if (c == '*') return true;
    if (list.substr(i, 2) == "W/") i += 2;
    if (i >= list.size() || list[i] != '"') return false;
    const size_t end = list.find('"', i + 1);
    if (end == std::string_view::npos) return false;
    // Weak comparison: W/"x" and "x" hold the same opaque tag.
    const std::string_view opaque = list.substr(i, end + 1 - i);
    const std::string_view mine = tag.starts_with("W/") ? tag.substr(2) : tag;
    if (opaque == mine) return true;
    i = end + 1;
  }
  return false;
}

bool ETagMiddleware::Wraps(const Call& call) const {
  return Applies(call) && call.request->find(http::field::if_none_match) != call.request->end();
}

boost::asio::awaitable<void> ETagMiddleware::Handle(Call& call, Next next) {
  // The handler takes the request: the condition is kept now.
  const std::string condition((*call.request)[http::field::if_none_match]);
  co_await next(call);
  const std::string tag = Tag(call);
  if (tag.empty() || !NoneMatchHolds(condition, tag)) co_return;
  // The validators and Vary stay, as a 200 would carry them; the body and
  // what describes it go.
  KeepAnswerCode(call);
  HttpResponse& res = call.response;
  res.result(http::status::not_modified);
  res.body().clear();
  res.erase(http::field::content_type);
  res.erase(http::field::content_encoding);
  res.erase(http::field::content_length);
}

void ETagMiddleware::Leave(Call& call) {
  if (Applies(call)) Tag(call);
}

}  // namespace qel::rest
