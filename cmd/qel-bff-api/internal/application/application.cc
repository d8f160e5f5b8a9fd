/*
 * Turns an error into a JSON envelope, with the request's language passed along in a context.
 */
#include "cmd/qel-bff-api/internal/application/application.h"

namespace qel::app::application {

Context LanguageContext(const rest::RequestContext& rc) {
  const auto& req = rc.request();
  auto it = req.find(rest::http::field::accept_language);
  // Dereferencing `end()` is undefined, so a missing header becomes "" first.
  return rc.ctx().WithLanguage(it == req.end() ? std::string() : std::string(it->value()));
}

void WriteError(rest::RequestContext& rc, const errors::Error& err) {
  entity::CommonResponse resp;
  resp.ParseError(err).ParseLocale(LanguageContext(rc));
  // A failed Encode reaches WriteJson as an error with an empty value.
  rest::WriteJson(rc, rest::http::status::ok, Encode(resp));
}

}  // namespace qel::app::application
