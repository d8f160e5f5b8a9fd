/*
 * Writes instants as text in the process's local zone. The public functions take whole seconds,
 * rounding down where the input has a fraction, and pass them to Local, which fills a std::tm or
 * fails, in which case the result is "". Fixed layouts then go through AppendDateTime and
 * AppendOffset, while LayoutLocal walks a token table. Local keeps zone offsets in a table per
 * thread, so threads share no cached window and need no lock here, and it compares the C library's
 * zone globals on each call to notice a changed zone.
 */
#include "framework/text/local_time.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <utility>

namespace qel::text {
namespace {

// Writes `value` in decimal, padded with zeros to at least `width` digits; longer numbers are not
// cut. The sign is not counted in the width, so -5 at width 4 gives "-0005".
void AppendDigits(std::string& out, long value, int width) {
  if (width == 2 && value >= 0 && value < 100) {
    const char two[] = {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
    out.append(two, 2);
    return;
  }
  char buf[24];
  int at = sizeof buf;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the lowest long, whose positive counterpart
  // does not fit in a long.
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : value;
  // Digits come out last first, so the buffer fills from its end. The loop body runs at least
  // once, which gives zero its "0".
  do {
    buf[--at] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (static_cast<int>(sizeof buf) - at < width && at > 1) buf[--at] = '0';
  if (negative) buf[--at] = '-';
  out.append(buf + at, sizeof buf - static_cast<size_t>(at));
}

// Days since 1970-01-01 of the civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last and keeps it out of the month
  // formula. January 1970 thus belongs to year 1969: era 4, year 369 of the era, day 306 of the
  // year. That makes 4 * 146097 + 135080 = 719468 days, and subtracting 719468 gives day 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so the last day of a leap year does not spill
  // into the next year. Day 19675 becomes 739143: era 5, day 8658 of it, year (8658 - 5) / 365 =
  // 23, day 258 from March 1, which is 2023-11-14.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Rounds toward negative infinity, where plain division rounds toward zero. Second -1 must fall in
// window -1, starting at -900, and on day -1; plain division would put it in window 0. `b` must
// not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The zone's offset over one quarter hour of UTC, as the C library gave it.
struct ZoneWindow {
  std::time_t start = 1;  // never a window's start: those are multiples of 900
  long gmtoff = 0;
  int isdst = 0;
  // Borrowed from the C library, not a copy; Local passes the same pointer on in `tm_zone`.
  const char* zone = nullptr;
  // The zone setting the window was looked up under.
  const char* names[2] = {nullptr, nullptr};
  long timezone_seconds = 0;
  int daylight_flag = 0;
};

// Broken-down local time; false when the instant cannot be represented.
// Offsets and their changes fall on quarter hours of UTC, so the C library
// is asked once per quarter hour (a few of them are kept per thread) and the
// rest is arithmetic: the views turn many timestamps into local time per
// answer. A window whose ends differ in offset is not kept. A zone set with
// tzset changes the C library's names or offsets, which starts the window
// over.
bool Local(std::time_t seconds, std::tm& tm) {
  constexpr std::time_t kWindow = 900;
  thread_local std::array<ZoneWindow, 32> windows;
  const std::time_t start = FloorDiv(seconds, kWindow) * kWindow;
  // The slot is the window number modulo 32, so instants a multiple of eight hours apart compete
  // for one slot and the `start` check tells them apart. The cast wraps negative numbers, which
  // still gives a valid index: window -1 uses slot 31.
  ZoneWindow& w = windows[static_cast<size_t>(FloorDiv(seconds, kWindow)) % windows.size()];
  if (w.start != start || w.names[0] != tzname[0] || w.names[1] != tzname[1] ||
      w.timezone_seconds != timezone || w.daylight_flag != daylight) {
    std::tm first{};
    std::tm last{};
    const std::time_t end = start + kWindow - 1;
    if (localtime_r(&start, &first) == nullptr || localtime_r(&end, &last) == nullptr ||
        first.tm_gmtoff != last.tm_gmtoff || first.tm_isdst != last.tm_isdst) {
      // The offset changes inside this window, or an end cannot be broken down, so the C library
      // is asked about the exact second. The slot keeps its former content.
      return localtime_r(&seconds, &tm) != nullptr;
    }
    w = ZoneWindow{.start = start,
                   .gmtoff = first.tm_gmtoff,
                   .isdst = first.tm_isdst,
                   .zone = first.tm_zone,
                   .names = {tzname[0], tzname[1]},
                   .timezone_seconds = timezone,
                   .daylight_flag = daylight};
  }
  // Adding the offset first lets plain UTC arithmetic yield local fields. At +08:00, 1700000000
  // becomes 1700028800: day 19676 and 22400 seconds into it, or 06:13:20. Flooring keeps `in_day`
  // within 0 to 86399 before 1970 too.
  const int64_t local = static_cast<int64_t>(seconds) + w.gmtoff;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t in_day = local - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  tm = std::tm{};
  tm.tm_sec = static_cast<int>(in_day % 60);
  tm.tm_min = static_cast<int>(in_day / 60 % 60);
  tm.tm_hour = static_cast<int>(in_day / 3600);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_year = static_cast<int>(year - 1900);
  // The remainder of `days` + 4 by 7, as day 0 was a Thursday and Sunday counts as 0. Day -5 gives
  // -1, which floors to week -1 and leaves 7 - 1 = 6, a Saturday.
  tm.tm_wday = static_cast<int>(FloorDiv(days + 4, 7) * -7 + days + 4);
  tm.tm_yday = static_cast<int>(days - DaysFromCivil(year, 1, 1));
  tm.tm_isdst = w.isdst;
  tm.tm_gmtoff = w.gmtoff;
  tm.tm_zone = w.zone;
  return true;
}

// Two digits of `v` (below 100) at `p`.
char* PutTwo(char* p, long v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// The date and the time of day, written into a small array and appended at
// once; a year without four digits takes the general digit writer.
void AppendDateTime(std::string& out, const std::tm& tm, char date_sep, char mid) {
  const long year = tm.tm_year + 1900L;
  if (year < 0 || year > 9999) {
    AppendDigits(out, year, 4);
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
    return;
  }
  // Exactly the 19 characters of a four-digit year, two separators, two-digit fields, `mid` and
  // two colons. There is no terminating zero, hence the explicit size in the append.
  char text[19];
  char* p = PutTwo(PutTwo(text, year / 100), year % 100);
  *p++ = date_sep;
  p = PutTwo(p, tm.tm_mon + 1);
  *p++ = date_sep;
  p = PutTwo(p, tm.tm_mday);
  *p++ = mid;
  p = PutTwo(p, tm.tm_hour);
  *p++ = ':';
  p = PutTwo(p, tm.tm_min);
  *p++ = ':';
  PutTwo(p, tm.tm_sec);
  out.append(text, sizeof text);
}

void AppendOffset(std::string& out, long offset_seconds, UtcStyle utc) {
  if (offset_seconds == 0 && utc == UtcStyle::kZ) {
    out.push_back('Z');
    return;
  }
  // Working on the absolute value keeps the sign out of the digits: -12600 seconds is 210 minutes,
  // written "-03:30". Seconds of an offset are dropped, so 343 gives "+00:05".
  const long minutes = std::labs(offset_seconds) / 60;
  if (minutes / 60 > 99) {
    out.push_back(offset_seconds < 0 ? '-' : '+');
    AppendDigits(out, minutes / 60, 2);
    out.push_back(':');
    AppendDigits(out, minutes % 60, 2);
    return;
  }
  char text[6];
  text[0] = offset_seconds < 0 ? '-' : '+';
  PutTwo(text + 1, minutes / 60);
  text[3] = ':';
  PutTwo(text + 4, minutes % 60);
  out.append(text, sizeof text);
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
  // Floor rather than a truncating cast, so the fraction is never negative: one millisecond before
  // 1970 is second -1 plus 999 ms. A negative `millis` would break the digit arithmetic below.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::tm tm{};
  if (!Local(static_cast<std::time_t>(secs.count()), tm)) return "";
  std::string out;
  out.reserve(32);
  AppendDateTime(out, tm, '-', 'T');
  const char fraction[] = {'.', static_cast<char>('0' + millis / 100),
                           static_cast<char>('0' + millis / 10 % 10),
                           static_cast<char>('0' + millis % 10)};
  out.append(fraction, sizeof fraction);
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

// Indexed by `tm_mon` and, for the days, by `tm_wday` with Sunday first. The short tokens take the
// first three letters of the same names.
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
  // The first match wins, so order matters where one token begins another: "Monday" before "Mon",
  // and the longer fractions before ".000". A new token must go ahead of any that is its prefix.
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
         // Fractions are cut, not rounded, then padded on the left: 7001000 ns gives 7001 and is
         // written ".007001".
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
         // Pads a one-digit day with a blank, so day 5 takes the same two columns as day 15.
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
    // Copies one byte and tries the tokens again from the next one. Literal text is not protected:
    // a "05" or "PM" anywhere in the layout is replaced.
    if (!matched) {
      out.push_back(layout.front());
      layout.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace qel::text
