/*
 * Runs DetectContentType on small hand-made inputs and compares the returned type exactly. One
 * test walks a table with samples of the signatures and of the text and binary fallbacks; the
 * other pins the limit on how many bytes are read.
 */
#include "framework/mime/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::mime {
namespace {

using namespace std::string_literals;

TEST(DetectContentTypeTest, Signatures) {
  struct Case {
    const char* name;
    // Samples with zero bytes use the s suffix, which keeps the literal's full length; without it
    // the string would end at the first zero.
    std::string data;
    std::string_view want;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x00"
  // directly before "AVI" would swallow the A. The mp4 sample has box size 0x14 = 20 and major
  // brand "isom", so it is accepted only through the compatible brand at offset 16.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"short text", "hello, world\n", "text/plain; charset=utf-8"},
      {"html after blanks, any case", " \n<hTmL><body>", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag needs a terminator", "<Bold", "text/plain; charset=utf-8"},
      {"doctype", "<!doctype html>", "text/html; charset=utf-8"},
      {"xml", "\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xff\xfeh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0\x00"s, "image/jpeg"},
      {"gif", "GIF89a...", "image/gif"},
      {"bmp", "BM....", "image/bmp"},
      {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x03", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"mp4",
       "\x00\x00\x00\x14"
       "ftypisom\x00\x00\x00\x00"
       "mp41"s,
       "video/mp4"},
      {"webm", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"ttf", "\x00\x01\x00\x00\x00\x0e"s, "font/ttf"},
      {"woff2", "wOF2....", "font/woff2"},
      {"gzip (a .tar.gz)", "\x1f\x8b\x08\x00\x00\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
      {"binary bytes",
       "abc\x00"
       "def"s,
       "application/octet-stream"},
      {"escape is text", "\x1b[31mred", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
  }
}

TEST(DetectContentTypeTest, ReadsOnlyTheFirst512Bytes) {
  std::string text(512, 'a');
  // The zero byte sits at index 512, just past the limit, so it must not turn the result to
  // binary.
  EXPECT_EQ(DetectContentType(text + "\0"s), "text/plain; charset=utf-8");
  // Index 511 is the last byte read, so a control byte there must still count.
  text[511] = '\x01';
  EXPECT_EQ(DetectContentType(text), "application/octet-stream");
}

}  // namespace
}  // namespace qel::mime
