/*
 * Converts trace and span ids between raw bytes and hex text, and reads and writes the traceparent
 * header built from them. Parsing and formatting share fixed offsets: version at 0, trace id at 3,
 * parent id at 36, flags at 53. New ids come from a generator kept per thread, the one piece of
 * state that outlives a call. An all-zero id means "no id", so parsing refuses it and generation
 * draws again.
 */
#include "framework/trace/span.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>

namespace qel::trace {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowercase hex only, as traceparent demands.
bool LowerHex(std::string_view hex, uint8_t* bytes, size_t n) {
  // FromHex takes both cases, so uppercase has to be turned away before it runs.
  for (char c : hex) {
    if (c >= 'A' && c <= 'F') return false;
  }
  return FromHex(hex, bytes, n);
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& id) {
  return id == std::array<uint8_t, N>{};
}

std::mt19937_64& Rng() {
  // Seeded once, at a thread's first use; a generator per thread needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

void FillRandom(uint8_t* out, size_t n) {
  std::mt19937_64& rng = Rng();
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t bits = rng();
    // The last draw is cut to what is left, so a length that is no multiple of 8 does not overrun
    // the buffer.
    std::memcpy(out + i, &bits, std::min<size_t>(8, n - i));
  }
}

// The two hex digits of each byte value, so a byte takes one lookup.
constexpr std::array<std::array<char, 2>, 256> MakeHexPairs() {
  std::array<std::array<char, 2>, 256> t{};
  for (size_t b = 0; b < 256; ++b) t[b] = {kDigits[b >> 4], kDigits[b & 0xf]};
  return t;
}
// Built at compile time; entry 0x4b holds '4' and 'b'.
constexpr auto kHexPairs = MakeHexPairs();

}  // namespace

std::string Span::Name() const {
  if (kind == SpanKind::kClient) {
    std::string_view method = rpc_method.view();
    if (!method.empty() && method.front() == '/') method.remove_prefix(1);
    return std::string(method);
  }
  std::string name(http_method);
  // With no matched route the name is the method alone, such as "GET".
  if (!route.empty()) name.append(" ").append(route.view());
  return name;
}

void ToHex(const uint8_t* bytes, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, kHexPairs[bytes[i]].data(), 2);
}

bool FromHex(std::string_view hex, uint8_t* bytes, size_t n) {
  if (hex.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    // Bytes before the bad digit are already written, so the output is meaningful only when this
    // returns true.
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<Traceparent> ParseTraceparent(std::string_view h) {
  // version "-" trace-id "-" parent-id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2.
  if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  uint8_t version = 0;
  if (!LowerHex(h.substr(0, 2), &version, 1) || version == 0xff) return std::nullopt;
  // Version 00 has exactly these fields; a later version may add some after
  // a dash.
  if (version == 0 ? h.size() != 55 : (h.size() > 55 && h[55] != '-')) return std::nullopt;
  Traceparent tp;
  if (!LowerHex(h.substr(3, 32), tp.trace_id.data(), 16) ||
      !LowerHex(h.substr(36, 16), tp.span_id.data(), 8) ||
      !LowerHex(h.substr(53, 2), &tp.flags, 1)) {
    return std::nullopt;
  }
  if (AllZero(tp.trace_id) || AllZero(tp.span_id)) return std::nullopt;
  // The flags byte is passed on whole, unknown bits included.
  return tp;
}

// Reads exactly 32 and 16 characters from the ids without checking their lengths, and writes no
// terminating null.
void FormatTraceparent(std::string_view trace_hex, std::string_view span_hex, uint8_t flags,
                       char out[55]) {
  out[0] = '0';
  out[1] = '0';
  out[2] = '-';
  std::memcpy(out + 3, trace_hex.data(), 32);
  out[35] = '-';
  std::memcpy(out + 36, span_hex.data(), 16);
  out[52] = '-';
  ToHex(&flags, 1, out + 53);
}

TraceId NewTraceId() {
  TraceId id;
  do {
    FillRandom(id.data(), id.size());
  } while (AllZero(id));
  return id;
}

SpanId NewSpanId() {
  SpanId id;
  do {
    FillRandom(id.data(), id.size());
  } while (AllZero(id));
  return id;
}

int64_t NowUnixNanos() {
  // The clock's tick differs between platforms, hence the cast. This is wall time, so a later
  // reading can be smaller if the clock is set back.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qel::trace
