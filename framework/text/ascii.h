// ASCII letter case and decimal numbers, as the wire formats of the service
// define them: only A-Z fold, whatever the process locale says, and a decimal
// integer is an optional sign and digits, nothing else.
//
// Pure functions; safe from any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace qel::text {

constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// True when `a` and `b` differ at most in the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Parses the whole of `text` as an optional sign followed by decimal digits,
// within the range of `Int`. No blanks, no other base, no fraction.
template <std::signed_integral Int>
bool ParseDecimal(std::string_view text, Int& out) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // from_chars takes a minus sign itself, but never after a plus sign.
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return false;
  Int v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  out = v;
  return true;
}

}  // namespace qel::text
