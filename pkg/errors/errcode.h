// A small program error type: a number that is an error value, with a fixed
// English text. It carries no API code, so an answer built from it reports
// 200009 like any other error without one.
//
// Values are immutable and may be used from any thread.
#pragma once

#include <compare>
#include <string>

#include "framework/errors/error.h"

namespace qel::pkgerrors {

class ErrCode {
 public:
  constexpr ErrCode() = default;
  constexpr explicit ErrCode(int value) : value_(value) {}

  constexpr int value() const { return value_; }
  // "success" for 0; every other value reads as a server internal error.
  std::string Error() const;
  // The code as an error value: a leaf whose text is Error().
  operator ::qel::errors::Error() const;

  friend constexpr auto operator<=>(ErrCode, ErrCode) = default;

 private:
  int value_ = 0;
};

inline constexpr ErrCode kSuccess{0};
inline constexpr ErrCode kServerInternalError{9};

}  // namespace qel::pkgerrors
