// Standard base64 (RFC 4648 section 4, with padding): the one encoder and
// decoder of the tree. The decoder skips carriage returns and line feeds and,
// on a fault, keeps what the whole groups before the fault decoded to.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel::text {

// Appends the base64 text of `bytes`.
void AppendBase64(std::string& out, std::string_view bytes);

struct Base64Decoded {
  // Every byte when the text decodes; else the bytes of the whole groups of
  // four characters before the first group that does not decode.
  std::string bytes;
  // Offset in the text of the fault; absent when the whole text decodes.
  std::optional<std::size_t> bad_at;

  bool ok() const { return !bad_at; }
  // "illegal base64 data at input byte N"; "" when the text decoded.
  std::string ErrorText() const;
};

// Decodes base64 text. An unpadded final group, padding inside the text and
// data after the padding are faults.
Base64Decoded DecodeBase64(std::string_view text);

}  // namespace qel::text
