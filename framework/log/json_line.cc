/*
 * Builds a JSON log line by appending straight to the caller's string; AppendJsonLine sends
 * content, names and values through one escaping helper, and field values through CutText before
 * that.
 */
#include "framework/log/json_line.h"

#include "framework/text/local_time.h"
#include "framework/text/quote.h"

namespace qel::log {

std::string_view CutText(std::string_view s, std::size_t limit, std::string& scratch) {
  if (limit == 0 || s.size() <= limit) return s;
  // Steps back over continuation bytes (10xxxxxx) to the start of a sequence: "aé" is 61 C3 A9, so
  // with limit 2 the end moves from A9 to C3 and "a" is kept.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  scratch.assign(s.substr(0, end));
  scratch += kTruncatedMarker;
  return scratch;
}

std::string LineTime(std::chrono::system_clock::time_point t, std::string_view layout) {
  if (layout.empty()) return text::Rfc3339MillisLocal(t, text::UtcStyle::kNumeric);
  return text::LayoutLocal(t, layout);
}

void AppendJsonLine(std::string& out, const JsonLine& line) {
  const auto append_string = [&](std::string_view s) {
    text::AppendJsonString(out, s, text::JsonStyle::kLog);
  };
  // Time and level are copied unescaped, so they must hold no quote, backslash or control
  // character.
  out += "{\"@timestamp\":\"";
  out += line.time;
  out += "\",\"level\":\"";
  out += line.level;
  out += "\",\"content\":";
  append_string(line.content);
  if (!line.service.empty()) {
    out += ",\"service\":";
    append_string(line.service);
  }
  if (!line.trace.empty()) {
    out += ",\"trace\":";
    append_string(line.trace);
  }
  if (!line.span.empty()) {
    out += ",\"span\":";
    append_string(line.span);
  }
  // One buffer serves all fields: each cut value is appended before the next cut overwrites it.
  std::string scratch;
  for (const Attr& f : line.fields) {
    out.push_back(',');
    append_string(f.key);
    out.push_back(':');
    append_string(CutText(f.value, line.max_value_length, scratch));
  }
  out += "}\n";
}

}  // namespace qel::log
