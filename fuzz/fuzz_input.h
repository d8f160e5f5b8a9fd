// Splitting a fuzz input into the parts a target feeds its parser: the first
// lines choose and describe, the remainder is the payload. Seed files stay
// readable text this way.
//
// Stateless helpers; each target calls them on its own input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::fuzz {

// The input as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Removes and returns the first line of `in` (without its '\n'); all of `in`
// when it has no line break.
inline std::string_view NextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace qel::fuzz
