#include "cmd/qel-bff-api/internal/entity/response.h"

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
  friendly_message = ErrorCode(code).Localized().RenderOfContext(ctx);
  return *this;
}

}  // namespace qel::app::entity
