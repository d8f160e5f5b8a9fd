#include "framework/log/process_log.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "framework/log/core.h"
#include "framework/text/local_time.h"
#include "framework/text/quote.h"

namespace qel::log {
namespace {

std::mutex mu;
std::function<void(std::string_view)> sink;
Level min_level = Level::kInfo;

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuote(v)) {
    out += text::Quote(v);
  } else {
    out.append(v);
  }
}

}  // namespace

std::string FormatLine(Level level, std::string_view message, const std::vector<Attr>& attrs) {
  std::string line;
  line.append(LevelName(level));
  line.push_back(' ');
  line.append(message);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    line.append(a.key);
    line.push_back('=');
    AppendValue(line, a.value);
  }
  return line;
}

void Write(Level level, std::string_view message, const std::vector<Attr>& attrs) {
  std::string body = FormatLine(level, message, attrs);
  std::string line = text::SlashDateTimeLocal(std::time(nullptr)) + " " + body + "\n";
  std::unique_lock<std::mutex> lock(mu);
  if (level < min_level) return;
  if (sink) {
    sink(line);
    return;
  }
  lock.unlock();
  Emit(level >= Level::kWarn ? Channel::kProcessError : Channel::kProcess, std::move(line));
}

void Fatal(std::string_view message, const std::vector<Attr>& attrs) {
  Write(Level::kError, message, attrs);
  Shutdown();
  std::exit(1);
}

void SetMinLevel(Level level) {
  std::lock_guard<std::mutex> lock(mu);
  min_level = level;
}

void SetSink(std::function<void(std::string_view)> s) {
  std::lock_guard<std::mutex> lock(mu);
  sink = std::move(s);
}

}  // namespace qel::log
