#include "framework/text/local_time.h"

#include <cstdlib>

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

}  // namespace qel::text
