// The process logger: plain structured lines for what happens outside a
// request (catalogue loading, backend call retries, pings), on standard error
// or, with log files, in access.log (debug, info) and error.log (warn, error).
// A line reads "2006/01/02 15:04:05 LEVEL message key=value ..."; in log files
// whose encoding is JSON it is a JSON line of the server log's shape.
//
// Every function may be called from any thread; lines never interleave.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "framework/log/json_line.h"

namespace qel::log {

// kFatal is Fatal's line, written as an error line: only a minimum level of
// kFatal drops the other error lines while keeping it.
enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

// Writes one line at `level`. Lines below the minimum level are dropped.
void Write(Level level, std::string_view message, const std::vector<Attr>& attrs = {});

inline void Debug(std::string_view m, const std::vector<Attr>& a = {}) {
  Write(Level::kDebug, m, a);
}
inline void Info(std::string_view m, const std::vector<Attr>& a = {}) { Write(Level::kInfo, m, a); }
inline void Warn(std::string_view m, const std::vector<Attr>& a = {}) { Write(Level::kWarn, m, a); }
inline void Error(std::string_view m, const std::vector<Attr>& a = {}) {
  Write(Level::kError, m, a);
}

// Writes an error line and ends the process with status 1. With log files
// the plain line goes to standard error as well: whoever started the process
// learns there why it ended.
[[noreturn]] void Fatal(std::string_view message, const std::vector<Attr>& attrs = {});

// Lines below `level` are dropped (default: info). The server log's setup
// (logx::Setup) sets it from the `Log` block's level.
void SetMinLevel(Level level);

// Formats a line without the date prefix, as Write would print it after it.
std::string FormatLine(Level level, std::string_view message, const std::vector<Attr>& attrs);

// How lines are written while the log core writes to files. The console
// always takes plain lines.
struct FileEncoding {
  // JSON lines in the shape of the server log's (JsonLine) instead of plain.
  bool json = false;
  // Written as "service" on every JSON line when not empty.
  std::string service_name;
  // The time layout of JSON lines (LineTime).
  std::string time_format;
};
void SetFileEncoding(FileEncoding encoding);

// The whole line, newline included, that Write would queue at this moment.
std::string FinishedLine(Level level, std::string_view message, const std::vector<Attr>& attrs);

// Redirects every finished line (with its newline) to `sink`; an empty
// function restores standard error. Meant for tests that read the lines.
void SetSink(std::function<void(std::string_view)> sink);

}  // namespace qel::log
