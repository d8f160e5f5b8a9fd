#include "framework/text/quote.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qel::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

enum class Style { kJsonHtmlSafe, kJsonLog, kQuoted };

// How one style writes each byte: a run of bytes marked `as_is` is copied in
// one append; an ASCII byte that is not takes its escape from `escape`; a
// byte from 0x80 up that is not starts a UTF-8 sequence to check.
struct Table {
  std::array<bool, 256> as_is{};
  std::array<std::array<char, 6>, 128> escape{};
  std::array<std::uint8_t, 128> escape_len{};
};

constexpr Table MakeTable(Style style) {
  Table t;
  const bool json = style != Style::kQuoted;
  for (int c = 0x20; c < 0x80; ++c) t.as_is[c] = true;
  t.as_is['"'] = t.as_is['\\'] = false;
  if (style == Style::kJsonHtmlSafe) t.as_is['<'] = t.as_is['>'] = t.as_is['&'] = false;
  if (!json) {
    t.as_is[0x7f] = false;
    for (int c = 0x80; c < 0x100; ++c) t.as_is[c] = true;
  }
  for (int c = 0; c < 0x80; ++c) {
    if (t.as_is[c]) continue;
    char named = 0;
    switch (c) {
      case '"':
        named = '"';
        break;
      case '\\':
        named = '\\';
        break;
      case '\n':
        named = 'n';
        break;
      case '\r':
        named = 'r';
        break;
      case '\t':
        named = 't';
        break;
      // JSON writes these as \u00XX, the quoted form by name.
      case '\a':
        named = json ? 0 : 'a';
        break;
      case '\b':
        named = json ? 0 : 'b';
        break;
      case '\f':
        named = json ? 0 : 'f';
        break;
      case '\v':
        named = json ? 0 : 'v';
        break;
      default:
        break;
    }
    auto& e = t.escape[c];
    e[0] = '\\';
    if (named != 0) {
      e[1] = named;
      t.escape_len[c] = 2;
    } else if (json) {
      e = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      t.escape_len[c] = 6;
    } else {
      e[1] = 'x';
      e[2] = kHex[c >> 4];
      e[3] = kHex[c & 0xF];
      t.escape_len[c] = 4;
    }
  }
  return t;
}

constexpr Table kHtmlSafeTable = MakeTable(Style::kJsonHtmlSafe);
constexpr Table kLogTable = MakeTable(Style::kJsonLog);
constexpr Table kQuotedTable = MakeTable(Style::kQuoted);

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

template <Style kStyle>
void AppendQuoted(std::string& out, std::string_view s) {
  constexpr const Table& t = kStyle == Style::kJsonHtmlSafe ? kHtmlSafeTable
                             : kStyle == Style::kJsonLog    ? kLogTable
                                                            : kQuotedTable;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    // Runs of bytes written as they are go by a table lookup each.
    while (i < s.size() && t.as_is[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush();
      out.append(t.escape[c].data(), t.escape_len[c]);
      start = ++i;
      continue;
    }
    // Only the JSON styles get here: the quoted form keeps every such byte.
    unsigned code = 0;
    const std::size_t n = DecodeUtf8(s, i, code);
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (kStyle == Style::kJsonHtmlSafe && (code == 0x2028 || code == 0x2029)) {
      flush();
      AppendUnicodeEscape(out, code);
      start = i + n;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonStyle style) {
  if (style == JsonStyle::kHtmlSafe) {
    AppendQuoted<Style::kJsonHtmlSafe>(out, s);
  } else {
    AppendQuoted<Style::kJsonLog>(out, s);
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted<Style::kQuoted>(out, text);
  return out;
}

}  // namespace qel::text
