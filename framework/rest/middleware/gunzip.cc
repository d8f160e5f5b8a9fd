#include "framework/rest/middleware/gunzip.h"

#include <zlib.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <climits>
#include <memory>

#include "framework/rest/middleware/workers.h"
#include "framework/rest/release_memory.h"

namespace qel::rest {
namespace {

// The smallest step the output grows by, and the most output one byte of
// deflate data can decode to (deflate expands at most about 1032 to 1).
constexpr size_t kMinGrowth = 4096;
constexpr size_t kMaxRatio = 1032;

// The output's first size. A gzip member ends with its decoded size modulo
// 4 GiB, which inflate checks in the end; but it covers only the last member
// and is read before anything is checked, so it is taken only as far as
// deflate's ratio and the limit allow.
size_t FirstSize(const std::string& in, size_t limit) {
  size_t size = in.size();
  if (in.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
    const size_t announced =
        size_t{t[0]} | size_t{t[1]} << 8 | size_t{t[2]} << 16 | size_t{t[3]} << 24;
    if (announced / kMaxRatio <= in.size()) size = announced;
  }
  return std::min(size, limit);
}

// A string of `size` bytes holding `out`'s first `used`, in one block of just
// that size (the string's own growth would round it up to twice the old one).
void Resize(std::string& out, size_t used, size_t size) {
  std::string next;
  next.reserve(size);
  next.append(out, 0, used);
  next.resize(size);
  out.swap(next);
}

struct InflateEnd {
  void operator()(z_stream* zs) const { inflateEnd(zs); }
};

}  // namespace

GunzipResult GunzipBody(std::string& body, uint64_t limit64) {
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(limit64, SIZE_MAX / 2));
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return GunzipResult::kInvalid;
  std::unique_ptr<z_stream, InflateEnd> end(&zs);

  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  size_t in_left = body.size();
  std::string out;
  Resize(out, 0, FirstSize(body, limit));
  size_t used = 0;
  // When the output is full, one byte of room shows whether more is coming
  // before the output grows for it.
  unsigned char probe = 0;
  for (;;) {
    const bool full = used == out.size();
    const size_t room = full ? 1 : std::min<size_t>(out.size() - used, UINT_MAX);
    const size_t given = std::min<size_t>(in_left, UINT_MAX);
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(given);
    zs.next_out = full ? &probe : reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    in += given - zs.avail_in;
    in_left -= given - zs.avail_in;
    const size_t wrote = room - zs.avail_out;
    if (full && wrote != 0) {
      if (out.size() >= limit) return GunzipResult::kTooLarge;
      Resize(out, used, std::min(limit, std::max(2 * out.size(), kMinGrowth)));
      out[used] = static_cast<char>(probe);
    }
    used += wrote;
    if (rc == Z_STREAM_END) {
      if (in_left == 0) break;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) return GunzipResult::kInvalid;
    } else if (rc != Z_OK) {
      // Z_BUF_ERROR: no input left before the stream's end.
      return GunzipResult::kInvalid;
    }
  }
  out.resize(used);
  body.swap(out);
  return GunzipResult::kOk;
}

GunzipMiddleware::GunzipMiddleware(uint64_t limit) : Middleware(kAround), limit_(limit) {}

bool GunzipMiddleware::Wraps(const Call& call) const {
  // Most requests carry no gzip body: they pass without a frame of the chain's.
  return !call.streamed &&
         boost::beast::iequals((*call.request)[http::field::content_encoding], "gzip");
}

boost::asio::awaitable<void> GunzipMiddleware::Handle(Call& call, Next next) {
  HttpRequest& req = *call.request;
  GunzipResult result = GunzipResult::kOk;
  co_await Decode(req, result);
  // A refused body may have been decoded up to the limit.
  if (result != GunzipResult::kOk && limit_ >= kLargeBodyBytes) ReleaseFreeMemorySoon();
  switch (result) {
    case GunzipResult::kTooLarge:
      call.response =
          Plain(http::status::payload_too_large, call.version, "413 request entity too large\n");
      co_return;
    case GunzipResult::kInvalid:
      call.response =
          Plain(http::status::bad_request, call.version, "400 bad request: invalid gzip body\n");
      co_return;
    case GunzipResult::kOk:
      break;
  }
  req.erase(http::field::content_encoding);
  req.content_length(req.body().size());
  co_await next(call);
}

boost::asio::awaitable<void> GunzipMiddleware::Decode(HttpRequest& req, GunzipResult& result) {
  if (req.body().size() < kGunzipOffLoopBytes) {
    result = GunzipBody(req.body(), limit_);
    co_return;
  }
  co_await OffLoop([this, &req, &result] { result = GunzipBody(req.body(), limit_); });
}

}  // namespace qel::rest
