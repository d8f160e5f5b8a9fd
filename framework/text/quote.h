// Quoting of texts: JSON strings for answers and JSON log lines, and the
// double-quoted form of names inside error and log texts. One table-driven
// loop writes all of them; they differ only in which bytes pass as they are
// and how the others are escaped.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qel::text {

enum class JsonStyle {
  // Answers: "<", ">", "&" and U+2028/U+2029 escaped as well, so a JSON text
  // stays inert inside an HTML page or a script.
  kHtmlSafe,
  // Log lines: only what JSON itself demands is escaped.
  kLog,
};

// Appends `s` as a JSON string. Quotes, backslashes and control characters
// are escaped (\n, \r, \t, else \u00XX); invalid UTF-8 bytes become \ufffd,
// one per byte, so the result is always valid JSON.
void AppendJsonString(std::string& out, std::string_view s,
                      JsonStyle style = JsonStyle::kHtmlSafe);

// "text" with \" \\ \n \t ... and \xNN escapes; bytes from 0x80 up are kept
// as they are.
std::string Quote(std::string_view text);

}  // namespace qel::text
