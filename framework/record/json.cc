#include "framework/record/json.h"

#include <array>
#include <cstddef>

namespace qel::record {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  const char esc[6] = {'\\',
                       'u',
                       kHex[(code >> 12) & 0xF],
                       kHex[(code >> 8) & 0xF],
                       kHex[(code >> 4) & 0xF],
                       kHex[code & 0xF]};
  out.append(esc, sizeof esc);
}

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included). `code` receives the decoded scalar value.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, unsigned& code) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    code = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    code = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    code = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (code < 0x10000 || code > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// ASCII bytes a JSON string holds as they are: printable, and none of the
// quote, the backslash and the HTML-sensitive <, > and &.
constexpr std::array<bool, 256> kAsIs = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    // Runs of bytes written as they are go by a table lookup each.
    while (i < s.size() && kAsIs[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          AppendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    unsigned code = 0;
    const std::size_t n = DecodeUtf8(s, i, code);
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (code == 0x2028 || code == 0x2029) {
      flush();
      AppendUnicodeEscape(out, code);
      start = i + n;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

}  // namespace qel::record
