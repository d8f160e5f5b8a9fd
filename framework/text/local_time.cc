#include "framework/text/local_time.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace qel::text {
namespace {

void AppendDigits(std::string& out, long value, int width) {
  char buf[20];
  int n = 0;
  bool negative = value < 0;
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : value;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) buf[n++] = '0';
  if (negative) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

// Broken-down local time; false when the instant cannot be represented.
bool Local(std::time_t seconds, std::tm& tm) { return localtime_r(&seconds, &tm) != nullptr; }

void AppendDateTime(std::string& out, const std::tm& tm, char date_sep, char mid) {
  AppendDigits(out, tm.tm_year + 1900L, 4);
  out.push_back(date_sep);
  AppendDigits(out, tm.tm_mon + 1, 2);
  out.push_back(date_sep);
  AppendDigits(out, tm.tm_mday, 2);
  out.push_back(mid);
  AppendDigits(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_sec, 2);
}

void AppendOffset(std::string& out, long offset_seconds, UtcStyle utc) {
  if (offset_seconds == 0 && utc == UtcStyle::kZ) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset_seconds < 0 ? '-' : '+');
  long minutes = std::labs(offset_seconds) / 60;
  AppendDigits(out, minutes / 60, 2);
  out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

}  // namespace

std::string Rfc3339Local(std::time_t seconds, UtcStyle utc) {
  std::tm tm{};
  if (!Local(seconds, tm)) return "";
  std::string out;
  out.reserve(32);
  AppendDateTime(out, tm, '-', 'T');
  AppendOffset(out, tm.tm_gmtoff, utc);
  return out;
}

std::string Rfc3339MillisLocal(std::chrono::system_clock::time_point t, UtcStyle utc) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::tm tm{};
  if (!Local(static_cast<std::time_t>(secs.count()), tm)) return "";
  std::string out;
  out.reserve(32);
  AppendDateTime(out, tm, '-', 'T');
  out.push_back('.');
  AppendDigits(out, millis, 3);
  AppendOffset(out, tm.tm_gmtoff, utc);
  return out;
}

std::string SlashDateTimeLocal(std::time_t seconds) {
  std::tm tm{};
  if (!Local(seconds, tm)) return "";
  std::string out;
  out.reserve(20);
  AppendDateTime(out, tm, '/', ' ');
  return out;
}

namespace {

constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

void AppendNumericZone(std::string& out, long offset_seconds, bool colon, bool z) {
  if (offset_seconds == 0 && z) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset_seconds < 0 ? '-' : '+');
  long minutes = std::labs(offset_seconds) / 60;
  AppendDigits(out, minutes / 60, 2);
  if (colon) out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

}  // namespace

std::string LayoutLocal(std::chrono::system_clock::time_point t, std::string_view layout) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const long nanos =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  std::tm tm{};
  if (!Local(static_cast<std::time_t>(secs.count()), tm)) return "";
  std::string out;
  out.reserve(layout.size() + 16);
  // Longest tokens first, so "January" is not read as "Jan" plus "uary".
  using Writer = void (*)(std::string&, const std::tm&, long);
  static const std::pair<std::string_view, Writer> kTokens[] = {
      {"January", [](std::string& o, const std::tm& m, long) { o += kMonths[m.tm_mon]; }},
      {"Monday", [](std::string& o, const std::tm& m, long) { o += kDays[m.tm_wday]; }},
      {".000000000",
       [](std::string& o, const std::tm&, long n) {
         o.push_back('.');
         AppendDigits(o, n, 9);
       }},
      {".000000",
       [](std::string& o, const std::tm&, long n) {
         o.push_back('.');
         AppendDigits(o, n / 1000, 6);
       }},
      {".000",
       [](std::string& o, const std::tm&, long n) {
         o.push_back('.');
         AppendDigits(o, n / 1000000, 3);
       }},
      {"Z07:00", [](std::string& o, const std::tm& m,
                    long) { AppendNumericZone(o, m.tm_gmtoff, true, true); }},
      {"-07:00", [](std::string& o, const std::tm& m,
                    long) { AppendNumericZone(o, m.tm_gmtoff, true, false); }},
      {"Z0700", [](std::string& o, const std::tm& m,
                   long) { AppendNumericZone(o, m.tm_gmtoff, false, true); }},
      {"-0700", [](std::string& o, const std::tm& m,
                   long) { AppendNumericZone(o, m.tm_gmtoff, false, false); }},
      {"2006",
       [](std::string& o, const std::tm& m, long) { AppendDigits(o, m.tm_year + 1900L, 4); }},
      {"Jan", [](std::string& o, const std::tm& m, long) { o.append(kMonths[m.tm_mon], 3); }},
      {"Mon", [](std::string& o, const std::tm& m, long) { o.append(kDays[m.tm_wday], 3); }},
      {"MST", [](std::string& o, const std::tm& m, long) { o += m.tm_zone ? m.tm_zone : ""; }},
      {"_2",
       [](std::string& o, const std::tm& m, long) {
         if (m.tm_mday < 10) o.push_back(' ');
         AppendDigits(o, m.tm_mday, 1);
       }},
      {"06", [](std::string& o, const std::tm& m,
                long) { AppendDigits(o, (m.tm_year + 1900L) % 100, 2); }},
      {"01", [](std::string& o, const std::tm& m, long) { AppendDigits(o, m.tm_mon + 1, 2); }},
      {"02", [](std::string& o, const std::tm& m, long) { AppendDigits(o, m.tm_mday, 2); }},
      {"15", [](std::string& o, const std::tm& m, long) { AppendDigits(o, m.tm_hour, 2); }},
      {"03", [](std::string& o, const std::tm& m,
                long) { AppendDigits(o, m.tm_hour % 12 == 0 ? 12 : m.tm_hour % 12, 2); }},
      {"04", [](std::string& o, const std::tm& m, long) { AppendDigits(o, m.tm_min, 2); }},
      {"05", [](std::string& o, const std::tm& m, long) { AppendDigits(o, m.tm_sec, 2); }},
      {"PM", [](std::string& o, const std::tm& m, long) { o += m.tm_hour < 12 ? "AM" : "PM"; }},
      {"pm", [](std::string& o, const std::tm& m, long) { o += m.tm_hour < 12 ? "am" : "pm"; }},
  };
  while (!layout.empty()) {
    bool matched = false;
    for (const auto& [token, write] : kTokens) {
      if (layout.starts_with(token)) {
        write(out, tm, nanos);
        layout.remove_prefix(token.size());
        matched = true;
        break;
      }
    }
    if (!matched) {
      out.push_back(layout.front());
      layout.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace qel::text
