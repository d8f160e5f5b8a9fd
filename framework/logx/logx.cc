#include "framework/logx/logx.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include "framework/log/core.h"
#include "framework/log/json_line.h"
#include "framework/log/process_log.h"

namespace qel::logx {

using namespace std::string_view_literals;

namespace {

std::mutex mu;
Options options;
std::atomic<int> min_level{static_cast<int>(Level::kInfo)};
std::function<void(std::string_view)> sink;

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kError:
      return "error";
    case Level::kSevere:
      return "severe";
  }
  return "info";
}

// The process log's level that keeps what `level` keeps: its warnings stay
// at info and go at error (the server log has no level between the two),
// and at severe only the line of a fatal end is kept.
log::Level ProcessLevel(Level level) {
  switch (level) {
    case Level::kDebug:
      return log::Level::kDebug;
    case Level::kInfo:
      return log::Level::kInfo;
    case Level::kError:
      return log::Level::kError;
    case Level::kSevere:
      return log::Level::kFatal;
  }
  return log::Level::kInfo;
}

}  // namespace

void Setup(const Options& o) {
  {
    std::lock_guard<std::mutex> lock(mu);
    options = o;
    min_level.store(static_cast<int>(o.level));
  }
  // The process log's lines (backend retries, trace export) follow
  // the same level and, in the log files, take the same shape.
  log::SetMinLevel(ProcessLevel(o.level));
  log::SetFileEncoding({.json = o.encoding == Encoding::kJson,
                        .service_name = o.service_name,
                        .time_format = o.time_format});
}

bool Enabled(Level level) {
  return static_cast<int>(level) >= min_level.load(std::memory_order_relaxed);
}

namespace {

void WriteTo(log::Channel channel, Level level, const Context* ctx, std::string_view content,
             const std::vector<Field>& fields) {
  std::string line;
  std::string_view trace = ctx ? std::string_view(ctx->trace_id()) : std::string_view();
  std::string_view span = ctx ? std::string_view(ctx->span_id()) : std::string_view();
  std::unique_lock<std::mutex> lock(mu);
  const Encoding encoding = options.encoding;
  // Only the JSON encoding names the service.
  const std::string service_name = encoding == Encoding::kJson ? options.service_name : "";
  const std::string layout = options.time_format;
  const size_t limit = options.max_content_length;
  lock.unlock();
  const std::string ts = log::LineTime(std::chrono::system_clock::now(), layout);
  std::string scratch;
  content = log::CutText(content, limit, scratch);
  // The line is made outside the lock; only the write is serialised.
  if (encoding == Encoding::kJson) {
    log::AppendJsonLine(line, {.time = ts,
                               .level = LevelName(level),
                               .content = content,
                               .service = service_name,
                               .trace = trace,
                               .span = span,
                               .fields = fields,
                               .max_value_length = limit});
  } else {
    // "<time>\t<level right-aligned to 6>\t<content>[\ttrace=..][\tspan=..][\tkey=value..]"
    const std::string_view name = LevelName(level);
    line.reserve(ts.size() + content.size() + trace.size() + span.size() + 32);
    line.append(ts).push_back('\t');
    if (name.size() < 6) line.append(6 - name.size(), ' ');
    line.append(name).push_back('\t');
    line.append(content);
    if (!trace.empty()) line.append("\ttrace="sv).append(trace);
    if (!span.empty()) line.append("\tspan="sv).append(span);
    for (const Field& f : fields) {
      line.append("\t"sv).append(f.key).append("="sv).append(log::CutText(f.value, limit, scratch));
    }
    line.push_back('\n');
  }
  lock.lock();
  if (sink) {
    sink(line);
    return;
  }
  lock.unlock();
  // Handed to the log core's writer thread: the caller never waits for
  // the console or the disk.
  log::Emit(channel, std::move(line));
}

}  // namespace

void Write(Level level, const Context* ctx, std::string_view content,
           const std::vector<Field>& fields) {
  if (!Enabled(level)) return;
  WriteTo(level == Level::kSevere  ? log::Channel::kSevere
          : level == Level::kError ? log::Channel::kError
                                   : log::Channel::kInfo,
          level, ctx, content, fields);
}

void Stat(std::string_view content) {
  if (!Enabled(Level::kInfo)) return;
  WriteTo(log::Channel::kStat, Level::kInfo, nullptr, content, {});
}

void SetSink(std::function<void(std::string_view)> s) {
  std::lock_guard<std::mutex> lock(mu);
  sink = std::move(s);
}

}  // namespace qel::logx
