// A refused backend call: the cascading error code that becomes the sub code
// of the failure status, and the plain words that explain it in logs.
//
// A Refusal is a plain value; copies are independent.
#pragma once

#include <string>
#include <utility>

#include "api/tovra/svc/cascading/cascading.pb.h"

namespace qel::cascading_dev {

namespace pb = ::tovra::qel::cascading;

struct Refusal {
  pb::ErrorCode code = pb::Succeed;
  std::string message;

  bool ok() const { return code == pb::Succeed; }
  // True when the call is refused, so that `if (Refusal r = ...) return r;` reads naturally.
  explicit operator bool() const { return !ok(); }
};

inline Refusal Refuse(pb::ErrorCode code, std::string message) {
  return Refusal{code, std::move(message)};
}

}  // namespace qel::cascading_dev
