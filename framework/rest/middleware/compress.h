// Compression: an answer goes out compressed (gzip, brotli or zstd) in the
// coding the request's Accept-Encoding weighs highest among those offered,
// when its body is of a compressible type and at least a threshold long;
// such answers say `Vary: Accept-Encoding`. An answer that already has a
// Content-Encoding (the proxy passes the remote's on) is left as it is.
// Small bodies are compressed on the loop, larger ones on the units' worker
// threads (workers.h).
//
// The unit's settings are read-only once made; any loop thread may use it.
// The coding functions keep a compression context per thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/rest/config.h"
#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

enum class Coding : uint8_t { kIdentity, kBrotli, kZstd, kGzip };

// The Content-Encoding token of a coding ("br", "zstd", "gzip"; "" for
// identity).
std::string_view CodingName(Coding coding);

// The coding of `offered` (in the server's order of preference) that an
// Accept-Encoding value weighs highest, a named coding before `*`; the
// first offered where weights tie. kIdentity when none is acceptable.
Coding Negotiate(std::string_view accept_encoding, std::span<const Coding> offered);

// Compresses `in` with `coding` at `level` into `out`; false when the
// library fails (out is then unspecified).
bool Compress(Coding coding, int level, std::string_view in, std::string& out);

// Whether answers of this Content-Type are worth compressing: text, JSON,
// XML and scripts; not images, archives and other packed data.
bool CompressibleType(std::string_view content_type);

class CompressMiddleware final : public Middleware {
 public:
  explicit CompressMiddleware(const CompressionConf& conf);
  // Requests that say which codings they take; HEAD answers carry no body.
  bool Wraps(const Call& call) const override;
  boost::asio::awaitable<void> Handle(Call& call, Next next) override;

 private:
  int Level(Coding coding) const;

  std::vector<Coding> offered_;
  size_t min_bytes_;
  size_t off_loop_bytes_;
  int gzip_level_;
  int brotli_level_;
  int zstd_level_;
};

}  // namespace qel::rest
