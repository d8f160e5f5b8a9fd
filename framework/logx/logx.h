// The server log: one line per event, console output in the `json` or `plain`
// encoding, filtered by level, carrying the request's trace and span ids.
// Request-scoped code logs through a Logger bound to its Context.
//
// Setup() runs once at start before serving; afterwards every function may be
// called from any thread and lines never interleave.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/context/context.h"
#include "framework/log/json_line.h"

namespace qel::logx {

enum class Level { kDebug = 0, kInfo = 1, kError = 2, kSevere = 3 };
enum class Encoding { kJson, kPlain };

struct Options {
  Level level = Level::kInfo;
  Encoding encoding = Encoding::kJson;
  // Written as "service" on every line when not empty.
  std::string service_name;
  // Reference layout of the time of a line (text::LayoutLocal); RFC 3339
  // with milliseconds when empty.
  std::string time_format;
  // Content and field values longer than this many bytes are cut and end
  // with kTruncatedMarker; 0 keeps them whole.
  size_t max_content_length = 0;
};

inline constexpr std::string_view kTruncatedMarker = log::kTruncatedMarker;

// Installs the settings of the `Log` block.
void Setup(const Options& options);

// True when a line at `level` would be written.
bool Enabled(Level level);

// A named value written beside the content of a line.
using Field = log::Attr;

// Writes one line. `ctx` may be null for lines outside a request.
void Write(Level level, const Context* ctx, std::string_view content,
           const std::vector<Field>& fields = {});

// Writes one statistics line (info level; stat.log when logging to files).
void Stat(std::string_view content);

// Redirects finished lines (each with its newline) to `sink`; an empty
// function restores standard output. Meant for tests.
void SetSink(std::function<void(std::string_view)> sink);

// A logger bound to one request's context, with fields that every line it
// writes carries.
class Logger {
 public:
  Logger() = default;
  explicit Logger(Context ctx) : ctx_(std::move(ctx)) {}

  // Adds a field to every later line of this logger.
  Logger& WithField(std::string key, std::string value) {
    fields_.push_back({std::move(key), std::move(value)});
    return *this;
  }

  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::kError, f, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  void Log(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (!Enabled(level)) return;  // skip formatting lines nobody reads
    Write(level, &ctx_, fmt::format(f, std::forward<Args>(args)...), fields_);
  }

  Context ctx_;
  std::vector<Field> fields_;
};

}  // namespace qel::logx
