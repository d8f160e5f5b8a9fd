// The gzip body decoder under its bound. A decoded body never passes the
// limit; one that fits decodes the same under a limit of exactly its size
// and is refused under one byte less; a refused body is left as it came.
//
// Input: line 1 the limit in bytes (decimal, at most 1 MiB), then the body.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/rest/middleware/gunzip.h"
#include "fuzz/fuzz_input.h"

namespace {

void Fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  std::string_view in = fuzz::AsText(data, size);
  std::string_view line = fuzz::NextLine(in);
  uint64_t limit = 0;
  std::from_chars(line.data(), line.data() + line.size(), limit);
  limit %= (1 << 20) + 1;

  std::string body(in);
  const rest::GunzipResult result = rest::GunzipBody(body, limit);
  if (result != rest::GunzipResult::kOk) {
    if (body != in) Fail("a refused body was changed");
    return 0;
  }
  if (body.size() > limit) Fail("decoded past the limit");
  std::string again(in);
  if (rest::GunzipBody(again, body.size()) != rest::GunzipResult::kOk || again != body) {
    Fail("a limit of exactly the decoded size gave another result");
  }
  if (!body.empty()) {
    std::string less(in);
    if (rest::GunzipBody(less, body.size() - 1) != rest::GunzipResult::kTooLarge) {
      Fail("one byte under the decoded size was not refused as too large");
    }
  }
  return 0;
}
