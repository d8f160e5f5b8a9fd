/*
 * Fills the envelope in two ordered steps: ParseError sets the code and its English text, then
 * ParseLocale renders whatever code the envelope holds by then. Called first, ParseLocale would
 * render the initial code 0, success.
 */
#include "cmd/qel-bff-api/internal/entity/response.h"

#include <optional>
#include <string>
#include <string_view>

#include "cmd/qel-bff-api/internal/entity/codes.h"
#include "framework/errors/error_code.h"

namespace qel::app::entity {

CommonResponse& CommonResponse::ParseError(const errors::Error& err) {
  const ErrorCode code = err ? errors::AsOrDefault(err, kServerInternalError) : kSucceed;
  this->code = code.value();
  message = code.Error();
  return *this;
}

CommonResponse& CommonResponse::ParseLocale(const Context& ctx) {
  const std::optional<std::string>& language = ctx.language();
  friendly_message = ErrorCode(code).Rendered(language ? *language : std::string_view());
  return *this;
}

}  // namespace qel::app::entity
