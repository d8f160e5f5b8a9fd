// Texts of instants in the host's local zone, the layouts the service writes:
// RFC 3339 for answers, pings and the server log, and the "2006/01/02
// 15:04:05" layout of the process log. Digits are written by hand: these run
// for every answer and log line.
//
// Pure functions over the C library's zone state; safe from any thread.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace qel::text {

// How a zero offset from UTC is written.
enum class UtcStyle {
  kZ,        // "Z"
  kNumeric,  // "+00:00"
};

// Each gives "" for an instant the C library cannot break down.

// "2006-01-02T15:04:05" plus the zone offset ("Z" or "±hh:mm").
std::string Rfc3339Local(std::time_t seconds, UtcStyle utc);
// "2006-01-02T15:04:05.000" (milliseconds) plus the zone offset.
std::string Rfc3339MillisLocal(std::chrono::system_clock::time_point t, UtcStyle utc);
// "2006/01/02 15:04:05".
std::string SlashDateTimeLocal(std::time_t seconds);

// `t` written after a reference layout: how the instant Mon Jan 2 15:04:05
// MST 2006 would look. Known parts: 2006 06 01 Jan January 02 _2 Mon Monday
// 15 03 04 05 PM pm MST, fractions .000 .000000 .000000000, zones Z07:00
// -07:00 -0700 Z0700; any other text is copied as it is.
std::string LayoutLocal(std::chrono::system_clock::time_point t, std::string_view layout);

}  // namespace qel::text
