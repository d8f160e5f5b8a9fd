#include "framework/logx/logx.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qel::logx {
namespace {

std::mutex mu;
Options options;
std::atomic<int> min_level{static_cast<int>(Level::kInfo)};
std::function<void(std::string_view)> sink;

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kError: return "error";
    case Level::kSevere: return "severe";
  }
  return "info";
}

// RFC 3339 with milliseconds in the local zone.
std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);  // +hhmm
  return fmt::format("{}.{:03d}{}:{}", date, ms, std::string_view(zone, 3),
                     std::string_view(zone + 3, 2));
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

void Setup(const Options& o) {
  std::lock_guard<std::mutex> lock(mu);
  options = o;
  min_level.store(static_cast<int>(o.level));
}

bool Enabled(Level level) { return static_cast<int>(level) >= min_level.load(std::memory_order_relaxed); }

void Write(Level level, const Context* ctx, std::string_view content) {
  if (!Enabled(level)) return;
  std::string line;
  std::string ts = Timestamp();
  std::string_view trace = ctx ? std::string_view(ctx->trace_id()) : std::string_view();
  std::string_view span = ctx ? std::string_view(ctx->span_id()) : std::string_view();
  std::lock_guard<std::mutex> lock(mu);
  if (options.encoding == Encoding::kJson) {
    line = "{\"@timestamp\":\"" + ts + "\",\"level\":\"" + std::string(LevelName(level)) + "\",\"content\":";
    AppendJsonString(line, content);
    if (!options.service_name.empty()) {
      line += ",\"service\":";
      AppendJsonString(line, options.service_name);
    }
    if (!trace.empty()) {
      line += ",\"trace\":";
      AppendJsonString(line, trace);
    }
    if (!span.empty()) {
      line += ",\"span\":";
      AppendJsonString(line, span);
    }
    line += "}\n";
  } else {
    line = fmt::format("{}\t{:>6}\t{}", ts, LevelName(level), content);
    if (!trace.empty()) line += fmt::format("\ttrace={}", trace);
    if (!span.empty()) line += fmt::format("\tspan={}", span);
    line += "\n";
  }
  if (sink) {
    sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

void SetSink(std::function<void(std::string_view)> s) {
  std::lock_guard<std::mutex> lock(mu);
  sink = std::move(s);
}

}  // namespace qel::logx
