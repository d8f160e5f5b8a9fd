/*
 * Converts bytes to padded base64 and back, packing three bytes or four characters into one 24-bit
 * value. The encoder appends to the caller's string. The decoder works group by group and stores a
 * group's bytes only after reading its characters, so a fault leaves the earlier groups in `bytes`
 * and an offset in `bad_at`.
 */
#include "framework/text/base64.h"

namespace qel::text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes) {
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero bits: "f" is 0x66, whose sextets 25 and 32 give "Zg" before
    // the padding.
    const unsigned v = at(i) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

std::string Base64Decoded::ErrorText() const {
  if (!bad_at) return "";
  return "illegal base64 data at input byte " + std::to_string(*bad_at);
}

Base64Decoded DecodeBase64(std::string_view text) {
  Base64Decoded r;
  r.bytes.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  // Moves `i` past line breaks; false at the end of the text.
  const auto more = [&] {
    while (i < text.size() && IsLineBreak(text[i])) ++i;
    return i < text.size();
  };
  while (more()) {
    const std::size_t group_start = i;
    unsigned v = 0;
    for (int got = 0; got < 4; ++got) {
      if (!more()) {  // the text ends inside a group
        // Points at the group's start, not the end of the text: "Zm9vZg" reports 4.
        r.bad_at = group_start;
        return r;
      }
      const char c = text[i];
      if (c == '=') {
        // Padding: "xx==" or "xxx=", and nothing but line breaks after it.
        if (got < 2) {
          r.bad_at = i;
          return r;
        }
        const std::size_t first_pad = i++;
        if (got == 2) {
          if (!more()) {
            r.bad_at = text.size();
            return r;
          }
          if (text[i] != '=') {
            r.bad_at = first_pad;
            return r;
          }
          ++i;
        }
        // Lines the sextets up as if the group were full. For "Zg==", `v` is 0x660 after two
        // characters, shifted by 12 to 0x660000, and its top byte is 0x66, "f".
        v <<= 6 * (4 - got);
        r.bytes.push_back(static_cast<char>(v >> 16));
        if (got == 3) r.bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
        // The padded group's bytes stay even if text follows: "Zg==Zg==" yields "f" with the fault
        // at 4.
        if (more()) r.bad_at = i;
        return r;
      }
      const int d = ValueOf(c);
      if (d < 0) {
        r.bad_at = i;
        return r;
      }
      v = (v << 6) | static_cast<unsigned>(d);
      ++i;
    }
    r.bytes.push_back(static_cast<char>(v >> 16));
    r.bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
    r.bytes.push_back(static_cast<char>(v & 0xFF));
  }
  return r;
}

}  // namespace qel::text
