// Content type detection by the WHATWG MIME sniffing rules for a resource of
// unknown type: the first bytes of a file are matched against the standard's
// signatures (HTML, XML, PDF, PostScript, byte order marks, images, audio and
// video, fonts, archives), then told apart as text or binary.
//
// A pure function of its input; safe from any thread. Fuzzers call
// DetectContentType directly.
#pragma once

#include <cstddef>
#include <string_view>

namespace qel::mime {

// The algorithm looks at no more than this many leading bytes.
inline constexpr size_t kSniffLength = 512;

// The MIME type of content that begins with `data` (only the first
// kSniffLength bytes are read), such as "image/png" or
// "text/plain; charset=utf-8"; "application/octet-stream" when nothing
// matches and the bytes are binary.
std::string_view DetectContentType(std::string_view data);

}  // namespace qel::mime
