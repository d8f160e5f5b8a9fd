#include "framework/rest/middleware/trace.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>

namespace qel::rest {
namespace {

// Random lowercase hex digits over `out`, sixteen from each draw.
void FillRandomHex(char* out, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (size_t i = 0; i < n; i += 16) {
    uint64_t bits = rng();
    for (size_t j = i; j < n && j < i + 16; ++j, bits >>= 4) out[j] = kDigits[bits & 0xf];
  }
}

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The caller's trace id from a W3C traceparent header when it has one.
std::string_view TraceparentId(const HttpRequest& req) {
  std::string_view tp = req["traceparent"];
  if (tp.size() >= 55 && tp[2] == '-' && tp[35] == '-' && IsHex(tp.substr(3, 32)) &&
      tp.substr(3, 32) != std::string_view("00000000000000000000000000000000")) {
    return tp.substr(3, 32);
  }
  return {};
}

}  // namespace

bool TraceMiddleware::Enter(Call& call) {
  if (std::find(ignore_.begin(), ignore_.end(), call.path) == ignore_.end()) {
    // A new trace id where the caller sent none, and a new span id.
    char ids[48];
    std::string_view trace = TraceparentId(*call.request);
    if (trace.empty()) {
      FillRandomHex(ids, 48);
      trace = std::string_view(ids, 32);
    } else {
      FillRandomHex(ids + 32, 16);
    }
    call.ctx = call.ctx.WithTrace(trace, std::string_view(ids + 32, 16));
  }
  return true;
}

}  // namespace qel::rest
