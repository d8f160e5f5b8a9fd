// The envelope writers of the route table: WriteResponse sends the code, its
// two texts and the logic's record under `data`; WriteError sends the code
// and texts alone. Both answer with status 200 whatever the code.
//
// Stateless; each call touches only its own request.
#pragma once

#include <exception>
#include <string>

#include "cmd/qel-bff-api/internal/entity/response.h"
#include "framework/context/context.h"
#include "framework/errors/error.h"
#include "framework/record/json.h"
#include "framework/rest/server.h"

namespace qel::app::application {

// The request's context carrying its Accept-Language value (the first
// header value, unchanged; "" when there is none) as its language.
Context LanguageContext(const rest::RequestContext& rc);

// The compact JSON text of `rec`. Only running out of memory fails it.
template <class T>
errors::Result<std::string> Encode(const T& rec) {
  errors::Result<std::string> out;
  try {
    out.value.reserve(512);
    record::AppendJson(out.value, rec);
  } catch (const std::exception& e) {
    out.value.clear();
    out.error = errors::Error::New(e.what());
  }
  return out;
}

// Writes the envelope with `data` (null when absent) beside the code of
// `err`; a record that comes with an error is still written.
template <class T>
void WriteResponse(rest::RequestContext& rc, const T* data, const errors::Error& err) {
  entity::DataResponse<T> resp;
  resp.SetData(data).ParseError(err).ParseLocale(LanguageContext(rc));
  rest::WriteJson(rc, rest::http::status::ok, Encode(resp));
}

// Writes the envelope without a `data` key.
void WriteError(rest::RequestContext& rc, const errors::Error& err);

}  // namespace qel::app::application
