// The JSON form of a log line, shared by the server log and the process log
// so that a log file holds lines of one shape:
// {"@timestamp":"…","level":"…","content":"…"[,"service":"…"][,"trace":"…"]
// [,"span":"…"][,"<key>":"<value>"…]}
//
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qel::log {

// A named value written beside the content of a line.
struct Attr {
  std::string key;
  std::string value;
};

inline constexpr std::string_view kTruncatedMarker = "...(truncated)";

// `s` cut to `limit` bytes (never inside a UTF-8 sequence) plus
// kTruncatedMarker, made in `scratch`; `s` itself when it fits or `limit` is 0.
std::string_view CutText(std::string_view s, std::size_t limit, std::string& scratch);

// The time of a line written at `t`: after the reference layout `layout`
// (text::LayoutLocal), or RFC 3339 with milliseconds when it is empty.
std::string LineTime(std::chrono::system_clock::time_point t, std::string_view layout);

struct JsonLine {
  std::string_view time{};
  std::string_view level{};
  std::string_view content{};
  // Each of these three is written only when not empty.
  std::string_view service{};
  std::string_view trace{};
  std::string_view span{};
  std::span<const Attr> fields{};
  // Field values are cut to this many bytes (CutText); 0 keeps them whole.
  std::size_t max_value_length = 0;
};

// Appends the line and its newline.
void AppendJsonLine(std::string& out, const JsonLine& line);

}  // namespace qel::log
