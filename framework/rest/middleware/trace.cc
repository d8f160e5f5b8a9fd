#include "framework/rest/middleware/trace.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>

namespace qel::rest {
namespace {

std::string RandomHex(size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out(bytes * 2, '0');
  uint64_t bits = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i % 16 == 0) bits = rng();
    out[i] = kDigits[bits & 0xf];
    bits >>= 4;
  }
  return out;
}

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Keeps the caller's trace id from a W3C traceparent header when it has one.
std::string TraceIdOf(const HttpRequest& req) {
  std::string_view tp = req["traceparent"];
  if (tp.size() >= 55 && tp[2] == '-' && tp[35] == '-' && IsHex(tp.substr(3, 32)) &&
      tp.substr(3, 32) != std::string(32, '0')) {
    return std::string(tp.substr(3, 32));
  }
  return RandomHex(16);
}

}  // namespace

bool TraceMiddleware::Enter(Call& call) {
  if (std::find(ignore_.begin(), ignore_.end(), call.path) == ignore_.end()) {
    call.ctx = call.ctx.WithTrace(TraceIdOf(*call.request), RandomHex(8));
  }
  return true;
}

}  // namespace qel::rest
