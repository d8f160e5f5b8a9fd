/*
 * Picks a content coding from the request's Accept-Encoding and encodes the finished answer with
 * it. Handle negotiates first, lets the rest of the chain run, then drops out at the first reason
 * to leave the body alone: outcome, size, headers, type, or no coding both sides accept. Small
 * bodies are encoded in place and larger ones through OffLoop. A failed or useless encoding leaves
 * the plain body as it was, so compression is never the cause of an error answer. The gzip and
 * zstd encoders keep their state per thread.
 */
#include "framework/rest/middleware/compress.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <boost/beast/core/string.hpp>
#include <climits>
#include <memory>

#include "framework/rest/middleware/workers.h"

namespace qel::rest {
namespace {

using boost::beast::iequals;

// A qvalue in thousandths: "0", "0.5", "1", "1.000". Anything else reads as
// 0, so a garbled weight never makes a coding acceptable.
int QValue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return 0;
  int value = (text[0] - '0') * 1000;
  if (text.size() == 1) return value;
  // Five characters are a digit, the point and at most three decimals.
  if (text[1] != '.' || text.size() > 5) return 0;
  int scale = 100;
  // "0.75" adds 7 * 100 and 5 * 10 to 0, giving 750; "1." has no decimals to read and stays 1000.
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return 0;
    value += (c - '0') * scale;
    scale /= 10;
  }
  // The first digit may be 1 with decimals behind it, so "1.5" reaches 1500 here and counts as 0.
  return value > 1000 ? 0 : value;
}

// The weight of one Accept-Encoding element's parameters.
int Weight(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    const std::string_view param = TrimOws(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // The first q parameter decides; others are skipped, and an element without one weighs the
    // full 1000.
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      return QValue(TrimOws(param.substr(2)));
    }
  }
  return 1000;
}

bool Gzip(int level, std::string_view in, std::string& out) {
  // One deflate state per thread, reset between answers: making one costs
  // about 270 KB of allocations.
  struct Deflater {
    z_stream zs{};
    // -1 means that zs holds no initialised stream, so there is nothing to end.
    int level = -1;
    ~Deflater() {
      if (level >= 0) deflateEnd(&zs);
    }
  };
  thread_local Deflater d;
  // zlib counts input in an unsigned int; a longer body would be cut by the cast below.
  if (in.size() > UINT_MAX) return false;
  if (d.level != level) {
    if (d.level >= 0) deflateEnd(&d.zs);
    d.zs = z_stream{};
    // Reset before the new init, so that if it fails, neither the destructor nor the next call
    // ends a stream that does not exist.
    d.level = -1;
    // 15 is the largest window, 32 KB; adding 16 asks zlib for a gzip header and trailer instead
    // of its own.
    if (deflateInit2(&d.zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return false;
    }
    d.level = level;
  } else if (deflateReset(&d.zs) != Z_OK) {
    return false;
  }
  // Sized for the worst case at this level, so a single deflate call with Z_FINISH can take the
  // whole input; anything but Z_STREAM_END is then a failure.
  out.resize(deflateBound(&d.zs, in.size()));
  d.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  d.zs.avail_in = static_cast<uInt>(in.size());
  d.zs.next_out = reinterpret_cast<Bytef*>(out.data());
  d.zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&d.zs, Z_FINISH) != Z_STREAM_END) return false;
  out.resize(d.zs.total_out);
  return true;
}

bool Brotli(int level, std::string_view in, std::string& out) {
  const size_t bound = BrotliEncoderMaxCompressedSize(in.size());
  // The library returns 0 when the bound does not fit its size type.
  if (bound == 0) return false;
  out.resize(bound);
  // The window need not pass the body: a smaller one costs the encoder less.
  const int window = std::clamp(static_cast<int>(std::bit_width(in.size())), BROTLI_MIN_WINDOW_BITS,
                                BROTLI_DEFAULT_WINDOW);
  // In and out: the room in the buffer before the call, the encoded length after it. As for the
  // window above, 5000 bytes give 13 bits (8192), while 10 MB would give 24 and are held to 22.
  size_t size = bound;
  if (!BrotliEncoderCompress(level, window, BROTLI_MODE_TEXT, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

bool Zstd(int level, std::string_view in, std::string& out) {
  struct FreeContext {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  // One context per thread: its tables are kept between answers.
  thread_local std::unique_ptr<ZSTD_CCtx, FreeContext> context(ZSTD_createCCtx());
  if (!context) return false;
  // With room for the worst case, the call cannot fail for lack of space.
  out.resize(ZSTD_compressBound(in.size()));
  const size_t size =
      ZSTD_compressCCtx(context.get(), out.data(), out.size(), in.data(), in.size(), level);
  if (ZSTD_isError(size)) return false;
  out.resize(size);
  return true;
}

// Any name other than the two tested here means gzip.
Coding CodingOf(std::string_view name) {
  if (name == "br") return Coding::kBrotli;
  if (name == "zstd") return Coding::kZstd;
  return Coding::kGzip;
}

}  // namespace

std::string_view CodingName(Coding coding) {
  switch (coding) {
    case Coding::kBrotli:
      return "br";
    case Coding::kZstd:
      return "zstd";
    case Coding::kGzip:
      return "gzip";
    case Coding::kIdentity:
      break;
  }
  return "";
}

Coding Negotiate(std::string_view accept_encoding, std::span<const Coding> offered) {
  // Weights in thousandths by coding; -1 where the header does not name it.
  int named[4] = {-1, -1, -1, -1};
  // The weight of "*", which stands in for codings the header does not name.
  int any = -1;
  std::string_view element;
  while (NextListItem(accept_encoding, element)) {
    const size_t semi = element.find(';');
    const std::string_view token = TrimOws(element.substr(0, semi));
    const int weight = semi == std::string_view::npos ? 1000 : Weight(element.substr(semi + 1));
    int* slot = nullptr;
    if (iequals(token, "br")) {
      slot = &named[static_cast<int>(Coding::kBrotli)];
    } else if (iequals(token, "zstd")) {
      slot = &named[static_cast<int>(Coding::kZstd)];
    } else if (iequals(token, "gzip") || iequals(token, "x-gzip")) {
      slot = &named[static_cast<int>(Coding::kGzip)];
    } else if (token == "*") {
      slot = &any;
    }
    // When a coding is named twice, or as both gzip and x-gzip, the higher weight counts.
    if (slot != nullptr) *slot = std::max(*slot, weight);
  }
  Coding best = Coding::kIdentity;
  int best_weight = 0;
  for (Coding c : offered) {
    const int n = named[static_cast<int>(c)];
    // An explicit weight beats the wildcard even when it is 0: "gzip;q=0, *;q=0.3" rules gzip out
    // and gives br 300.
    const int weight = n >= 0 ? n : std::max(any, 0);
    // Strictly greater, so equal weights go to the coding offered first and weight 0 is never
    // chosen; with nothing acceptable the answer stays identity.
    if (weight > best_weight) {
      best = c;
      best_weight = weight;
    }
  }
  return best;
}

// On false, `out` may hold leftover bytes of any length, so the caller must discard it.
bool Compress(Coding coding, int level, std::string_view in, std::string& out) {
  switch (coding) {
    case Coding::kGzip:
      return Gzip(level, in, out);
    case Coding::kBrotli:
      return Brotli(level, in, out);
    case Coding::kZstd:
      return Zstd(level, in, out);
    case Coding::kIdentity:
      break;
  }
  return false;
}

bool CompressibleType(std::string_view content_type) {
  // Parameters are cut off first: "text/html; charset=utf-8" is judged as "text/html".
  std::string_view type = TrimOws(content_type.substr(0, content_type.find(';')));
  if (type.size() >= 5 && iequals(type.substr(0, 5), "text/")) return true;
  for (std::string_view suffix : {"+json", "+xml"}) {
    // The type must be longer than the suffix, so "application/problem+json" matches but a bare
    // "+json" does not.
    if (type.size() > suffix.size() && iequals(type.substr(type.size() - suffix.size()), suffix)) {
      return true;
    }
  }
  for (std::string_view known :
       {"application/json", "application/javascript", "application/xml", "application/x-ndjson"}) {
    if (iequals(type, known)) return true;
  }
  return false;
}

// The minimum size is raised to at least 1, so an empty body is never encoded, even with a setting
// of 0.
CompressMiddleware::CompressMiddleware(const CompressionConf& conf)
    : Middleware(kAround),
      min_bytes_(static_cast<size_t>(std::max<int64_t>(conf.MinBytes, 1))),
      off_loop_bytes_(static_cast<size_t>(conf.OffLoopBytes)),
      gzip_level_(static_cast<int>(conf.GzipLevel)),
      brotli_level_(static_cast<int>(conf.BrotliLevel)),
      zstd_level_(static_cast<int>(conf.ZstdLevel)) {
  // The configured order is kept, and Negotiate settles ties by it.
  for (const std::string& name : conf.Encodings) offered_.push_back(CodingOf(name));
}

int CompressMiddleware::Level(Coding coding) const {
  switch (coding) {
    case Coding::kGzip:
      return gzip_level_;
    case Coding::kBrotli:
      return brotli_level_;
    case Coding::kZstd:
      return zstd_level_;
    case Coding::kIdentity:
      break;
  }
  return 0;
}

// An answer to HEAD carries no body, and without Accept-Encoding nothing may be chosen; such
// requests pass without a coroutine frame for this unit.
bool CompressMiddleware::Wraps(const Call& call) const {
  return call.method != "HEAD" &&
         call.request->find(http::field::accept_encoding) != call.request->end();
}

boost::asio::awaitable<void> CompressMiddleware::Handle(Call& call, Next next) {
  // The handler takes the request: what it accepts is read now.
  const Coding coding = Negotiate((*call.request)[http::field::accept_encoding], offered_);
  co_await next(call);
  HttpResponse& res = call.response;
  if (call.outcome != Call::Outcome::kAnswered || res.body().size() < min_bytes_) co_return;
  // Already encoded (a remote's answer passed on), a range of a representation,
  // or one whose sender forbids changing it.
  if (res.find(http::field::content_encoding) != res.end() ||
      res.result() == http::status::partial_content ||
      res[http::field::cache_control].find("no-transform") != std::string_view::npos ||
      !CompressibleType(res[http::field::content_type])) {
    co_return;
  }
  // Added before the identity check: the plain answer also depends on the request's header, and a
  // shared cache must not hand it out as if it did not.
  AddVary(res, "Accept-Encoding");
  if (coding == Coding::kIdentity) co_return;
  const std::string_view body = res.body();
  const int level = Level(coding);
  std::string out;
  bool ok = false;
  if (body.size() < off_loop_bytes_) {
    ok = Compress(coding, level, body, out);
  } else {
    // The lambda refers to locals of this coroutine, which stay alive in its frame while it is
    // suspended here.
    co_await OffLoop([&] { ok = Compress(coding, level, body, out); });
  }
  // An encoding that saves nothing is thrown away, and the answer goes out plain with its headers
  // unchanged apart from Vary.
  if (!ok || out.size() >= body.size()) co_return;
  KeepAnswerCode(call);
  res.body().swap(out);
  res.set(http::field::content_encoding, CodingName(coding));
  // A strong validator names these exact bytes; the encoded ones are only
  // equivalent to them.
  const std::string_view etag = res[http::field::etag];
  // "abc" in quotes becomes W/"abc"; a validator that is already weak is kept, and none is
  // invented where the answer had none.
  if (!etag.empty() && !etag.starts_with("W/"))
    res.set(http::field::etag, "W/" + std::string(etag));
}

}  // namespace qel::rest
