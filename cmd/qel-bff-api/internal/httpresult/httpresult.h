// The writer the route handlers call: it forwards to the envelope writer, so
// handlers never look at errors themselves.
//
// Stateless; each call touches only its own request.
#pragma once

#include "cmd/qel-bff-api/internal/application/application.h"

namespace qel::app::httpresult {

// Writes the envelope with `data` (null when absent) and the code of `err`.
template <class T>
void WriteResponse(rest::RequestContext& rc, const T* data, const errors::Error& err) {
  application::WriteResponse(rc, data, err);
}

}  // namespace qel::app::httpresult
