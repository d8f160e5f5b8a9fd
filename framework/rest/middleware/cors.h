// Cors: lets pages of the allowed origins call the API from a browser. A
// preflight (OPTIONS with Origin and Access-Control-Request-Method) is
// answered here, before the router, with 204: with the CORS headers when
// the origin, the method and the headers asked for are allowed, without
// them otherwise, so a refused origin learns nothing but the refusal. Any
// other request goes on as it came (the proxy routes forward their own
// OPTIONS requests); its answer, whoever gives it, carries
// Access-Control-Allow-Origin when its Origin is allowed.
//
// The settings are read-only once made; any loop thread may use the unit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/rest/config.h"
#include "framework/rest/middleware/middleware.h"

namespace qel::rest {

class CorsMiddleware final : public Middleware {
 public:
  explicit CorsMiddleware(const CorsConf& conf);
  // Answers preflights; notes the allowed origin of the others.
  bool Enter(Call& call) override;
  // Puts the allowed origin's headers on the answer.
  void Leave(Call& call) override;

 private:
  // The allowed origin `origin` is, as this unit holds it ("*" for any);
  // empty when it is not allowed.
  std::string_view Allowed(std::string_view origin) const;
  bool MethodAllowed(std::string_view method) const;
  bool HeadersAllowed(std::string_view requested) const;
  void Preflight(Call& call, std::string_view origin) const;

  std::vector<std::string> origins_;
  bool any_origin_ = false;
  std::vector<std::string> methods_;
  std::vector<std::string> headers_;
  bool any_header_ = false;
  bool credentials_;
  std::string allow_methods_;
  std::string allow_headers_;
  std::string expose_headers_;
  std::string max_age_;
};

}  // namespace qel::rest
