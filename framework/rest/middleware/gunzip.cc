#include "framework/rest/middleware/gunzip.h"

#include <zlib.h>

#include <boost/beast/core/string.hpp>

namespace qel::rest {
namespace {

enum class GunzipFailure { kNone, kTooLarge, kInvalid };

GunzipFailure Gunzip(std::string& body, uint64_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return GunzipFailure::kInvalid;
  std::string out;
  char chunk[16384];
  zs.next_in = reinterpret_cast<Bytef*>(body.data());
  zs.avail_in = static_cast<uInt>(body.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return GunzipFailure::kInvalid;
    }
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (out.size() > limit) {
      inflateEnd(&zs);
      return GunzipFailure::kTooLarge;
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return GunzipFailure::kInvalid;  // truncated stream
    }
  }
  inflateEnd(&zs);
  body = std::move(out);
  return GunzipFailure::kNone;
}

}  // namespace

bool GunzipMiddleware::Enter(Call& call) {
  HttpRequest& req = *call.request;
  if (call.streamed || !boost::beast::iequals(req[http::field::content_encoding], "gzip")) {
    return true;
  }
  switch (Gunzip(req.body(), limit_)) {
    case GunzipFailure::kTooLarge:
      call.response =
          Plain(http::status::payload_too_large, call.version, "413 request entity too large\n");
      return false;
    case GunzipFailure::kInvalid:
      call.response =
          Plain(http::status::bad_request, call.version, "400 bad request: invalid gzip body\n");
      return false;
    case GunzipFailure::kNone:
      break;
  }
  req.erase(http::field::content_encoding);
  req.content_length(req.body().size());
  return true;
}

}  // namespace qel::rest
