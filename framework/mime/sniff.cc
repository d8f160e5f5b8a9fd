/*
 * Names a content type from leading bytes by trying a fixed sequence of tests, where the first hit
 * decides. DetectContentType cuts the input to kSniffLength, then tries HTML tags, XML, document
 * prefixes and byte order marks, the signature table, and the MP4 and WebM parsers. What is left
 * is text unless it holds a binary control byte. The helpers keep no state and work on views of
 * the caller's bytes, so each checks lengths before it indexes.
 */
#include "framework/mime/sniff.h"

#include <array>
#include <cstdint>

namespace qel::mime {
namespace {

// Bytes that may precede markup.
bool IsWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d || c == 0x20;
}

// A byte that can not occur in text.
bool IsBinaryByte(unsigned char c) {
  // Leaves out tab, line feed, form feed, carriage return and escape (0x1b), so coloured terminal
  // output still counts as text. Bytes from 0x7f up pass too.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// The standard's "pattern matching algorithm": `data` & `mask` == `pattern`
// at the start, after leading whitespace when `skip_whitespace`.
bool MatchMasked(std::string_view data, std::string_view pattern, std::string_view mask,
                 bool skip_whitespace) {
  size_t i = 0;
  if (skip_whitespace) {
    while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  }
  // i never exceeds data.size(), so the subtraction can not wrap, and the loop below needs no
  // further bounds check.
  if (data.size() - i < pattern.size()) return false;
  for (size_t p = 0; p < pattern.size(); ++p, ++i) {
    const auto m = static_cast<unsigned char>(mask[p]);
    // Only the data is masked, so a pattern byte must be zero wherever its mask is zero, or it
    // could never match. The mask must be at least as long as the pattern.
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(pattern[p])) {
      return false;
    }
  }
  return true;
}

bool StartsWith(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

// An HTML tag (upper case in the table) matched without regard to letter
// case after leading whitespace, followed by a tag-terminating byte.
bool MatchHtml(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  // The extra byte is the terminator, read after the loop; a tag that ends the data exactly does
  // not match.
  if (data.size() - i < tag.size() + 1) return false;
  for (size_t p = 0; p < tag.size(); ++p, ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    const auto t = static_cast<unsigned char>(tag[p]);
    // Clears the lower-case bit, 'h' (0x68) becoming 'H' (0x48). This is done only where the tag
    // has a letter, since it would also change '<' or '1' and break their comparison.
    if (t >= 'A' && t <= 'Z') c &= 0xdf;
    if (c != t) return false;
  }
  // Keeps a short tag from matching a longer word: "<Bold" matches "<B" but then has 'o' here.
  const char end = data[i];
  return end == ' ' || end == '>';
}

// "ftyp" box whose major brand or a compatible brand starts with "mp4".
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t box_size = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                            static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The whole box must lie within the data, which the caller has already cut to kSniffLength, so a
  // larger box is turned down. This also bounds the reads in the loop below.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Compatible brands start at 16, after the major brand at 8 and a four-byte version at 12 that
  // is not a brand. With a box size of 20 only the brand at 16 is read.
  for (size_t at = 16; at + 3 <= box_size; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Parses an EBML variable-length integer's length at `at`.
size_t VintLength(std::string_view data, size_t at) {
  const auto c = static_cast<unsigned char>(data[at]);
  size_t n = 1;
  // The length is one more than the number of leading zero bits: 0x84 gives 1, 0x42 gives 2. A
  // zero byte gives 9, so the caller must check bounds after skipping.
  for (unsigned char mask = 0x80; n <= 8 && (c & mask) == 0; mask >>= 1) ++n;
  return n;
}

// An EBML header whose DocType is "webm".
bool IsWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1a\x45\xdf\xa3") return false;
  size_t i = 4;
  while (i + 1 < data.size() && i < 38) {
    // Looks for the DocType ID at every offset instead of walking the elements. The first one
    // found decides: its size field is skipped by length, its value unused, and the next four
    // bytes must be "webm".
    if (data[i] == '\x42' && data[i + 1] == '\x82') {
      i += 2;
      if (i >= data.size()) return false;
      const size_t n = VintLength(data, i);
      i += n;
      if (i + 4 > data.size()) return false;
      return data.substr(i, 4) == "webm";
    }
    ++i;
  }
  return false;
}

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte compared whole
  std::string_view type;
};

// Takes the length from sizeof because patterns and masks hold zero bytes, at which a view built
// from a plain pointer would end. It therefore works only with string literals; the - 1 drops the
// terminator.
#define SIG(p, m, t) \
  Signature { std::string_view(p, sizeof(p) - 1), std::string_view(m, sizeof(m) - 1), t }

// Images, audio and video, fonts and archives, in the standard's order.
const std::array kBinarySignatures = {
    SIG("\x00\x00\x01\x00", "", "image/x-icon"),
    SIG("\x00\x00\x02\x00", "", "image/x-icon"),
    SIG("BM", "", "image/bmp"),
    SIG("GIF87a", "", "image/gif"),
    SIG("GIF89a", "", "image/gif"),
    SIG("RIFF\x00\x00\x00\x00WEBPVP", "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff",
        "image/webp"),
    SIG("\x89PNG\x0d\x0a\x1a\x0a", "", "image/png"),
    SIG("\xff\xd8\xff", "", "image/jpeg"),
    SIG(".snd", "", "audio/basic"),
    SIG("FORM\x00\x00\x00\x00"
        "AIFF",
        "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff", "audio/aiff"),
    SIG("ID3", "", "audio/mpeg"),
    SIG("OggS\x00", "", "application/ogg"),
    SIG("MThd\x00\x00\x00\x06", "", "audio/midi"),
    SIG("RIFF\x00\x00\x00\x00"
        "AVI ",
        "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff", "video/avi"),
    SIG("RIFF\x00\x00\x00\x00WAVE", "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff",
        "audio/wave"),
    SIG("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP",
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff",
        "application/vnd.ms-fontobject"),
    SIG("\x00\x01\x00\x00", "", "font/ttf"),
    SIG("OTTO", "", "font/otf"),
    SIG("ttcf", "", "font/collection"),
    SIG("wOFF", "", "font/woff"),
    SIG("wOF2", "", "font/woff2"),
    SIG("\x1f\x8b\x08", "", "application/x-gzip"),
    SIG("PK\x03\x04", "", "application/zip"),
    SIG("Rar!\x1a\x07\x00", "", "application/x-rar-compressed"),
    SIG("Rar!\x1a\x07\x01\x00", "", "application/x-rar-compressed"),
};

#undef SIG

// Letters must be upper case, as MatchHtml folds only the data. "<B" does not cover "<BODY" or
// "<BR", because a terminator must follow the tag. Order does not matter here: every hit gives the
// same type.
constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);

  for (std::string_view tag : kHtmlTags) {
    if (MatchHtml(data, tag)) return "text/html; charset=utf-8";
  }
  if (MatchMasked(data, "<?xml", "\xff\xff\xff\xff\xff", true)) return "text/xml; charset=utf-8";
  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks must be tested before the binary scan, since UTF-16 text usually holds zero
  // bytes and would come out as application/octet-stream.
  if (StartsWith(data, "\xfe\xff")) return "text/plain; charset=utf-16be";
  if (StartsWith(data, "\xff\xfe")) return "text/plain; charset=utf-16le";
  if (StartsWith(data, "\xef\xbb\xbf")) return "text/plain; charset=utf-8";

  for (const Signature& s : kBinarySignatures) {
    const bool match =
        s.mask.empty() ? StartsWith(data, s.pattern) : MatchMasked(data, s.pattern, s.mask, false);
    if (match) return s.type;
  }
  if (IsMp4(data)) return "video/mp4";
  if (IsWebm(data)) return "video/webm";

  // One binary byte is enough. Empty input skips the loop and is reported as text.
  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace qel::mime
