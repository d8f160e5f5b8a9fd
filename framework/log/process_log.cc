/*
 * Turns a level, a message and attributes into one finished line and hands it on. Write has
 * FinishedLine choose between JSON and plain text, then drops the line, gives it to the sink or
 * queues it with Emit. Fatal goes the same way, then shuts the core down and exits. The sink, the
 * minimum level and the file encoding are shared by all threads.
 */
#include "framework/log/process_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "framework/log/core.h"
#include "framework/text/local_time.h"
#include "framework/text/quote.h"

namespace qel::log {
namespace {

// Guards the three variables below it.
std::mutex mu;
std::function<void(std::string_view)> sink;
Level min_level = Level::kInfo;
FileEncoding file_encoding;

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
    case Level::kFatal:
      return "ERROR";
  }
  return "INFO";
}

// The level as the server log's JSON lines name levels.
std::string_view JsonLevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
    case Level::kFatal:
      return "error";
  }
  return "info";
}

// An empty value, or one with a space, control character, '=' or '"', would blur where key=value
// pairs end: "b c" is written as a="b c", while 2 stays bare. Bytes are compared unsigned, so
// UTF-8 text above 0x7f does not count as a control character.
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

std::string PlainLine(Level level, std::string_view message, const std::vector<Attr>& attrs) {
  return text::SlashDateTimeLocal(std::time(nullptr)) + " " + FormatLine(level, message, attrs) +
         "\n";
}

}  // namespace

// Only values are quoted; the message and the keys are written as they come.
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

void SetFileEncoding(FileEncoding encoding) {
  std::lock_guard<std::mutex> lock(mu);
  file_encoding = std::move(encoding);
}

std::string FinishedLine(Level level, std::string_view message, const std::vector<Attr>& attrs) {
  if (WritesFiles()) {
    std::unique_lock<std::mutex> lock(mu);
    if (file_encoding.json) {
      // The copy lets the line be built without the lock. It must outlive AppendJsonLine, because
      // the service name is passed as a view of it.
      const FileEncoding e = file_encoding;
      lock.unlock();
      std::string line;
      AppendJsonLine(line, {.time = LineTime(std::chrono::system_clock::now(), e.time_format),
                            .level = JsonLevelName(level),
                            .content = message,
                            .service = e.service_name,
                            .fields = attrs});
      return line;
    }
  }
  return PlainLine(level, message, attrs);
}

void Write(Level level, std::string_view message, const std::vector<Attr>& attrs) {
  // This comes before the lock because FinishedLine may take mu itself, and mu is not recursive.
  std::string line = FinishedLine(level, message, attrs);
  std::unique_lock<std::mutex> lock(mu);
  if (level < min_level) return;
  if (sink) {
    // The sink runs under mu, which keeps its calls apart; it must not log or call the setters
    // here, or it would block on mu.
    sink(line);
    return;
  }
  lock.unlock();
  Emit(level >= Level::kWarn ? Channel::kProcessError : Channel::kProcess, std::move(line));
}

void Fatal(std::string_view message, const std::vector<Attr>& attrs) {
  // Asked before Shutdown, after which WritesFiles is false.
  const bool files = WritesFiles();
  Write(Level::kFatal, message, attrs);
  Shutdown();
  if (files) {
    // The writer thread has ended by now, so the line is written straight to the descriptor.
    const std::string line = PlainLine(Level::kError, message, attrs);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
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
