/*
 * Answers CORS preflights and adds the CORS headers to other answers. The constructor turns the
 * settings into ready header values, so requests only compare and copy strings. Enter either hands
 * a preflight to Preflight, which builds the full answer, or stores the result of Allowed in the
 * call. Leave later reads that stored origin, so the decision is made once, while the request is
 * still at hand.
 */
#include "framework/rest/middleware/cors.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <chrono>

namespace qel::rest {
namespace {

using boost::beast::iequals;

// Ignores letter case, as header names do; origins and methods are compared exactly instead.
bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::any_of(list.begin(), list.end(),
                     [item](const std::string& s) { return iequals(s, item); });
}

}  // namespace

// MaxAge is cut to whole seconds, so 1500 ms would be sent as "1". A "*" among the origins or
// headers becomes a flag that is tested before the lists, which makes the other entries irrelevant
// to the check.
CorsMiddleware::CorsMiddleware(const CorsConf& conf)
    : Middleware(kEnter | kLeave),
      methods_(conf.AllowMethods),
      credentials_(conf.AllowCredentials),
      allow_methods_(fmt::format("{}", fmt::join(conf.AllowMethods, ", "))),
      expose_headers_(fmt::format("{}", fmt::join(conf.ExposeHeaders, ", "))),
      max_age_(
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(conf.MaxAge).count())) {
  for (const std::string& origin : conf.AllowOrigins) {
    if (origin == "*") {
      any_origin_ = true;
    } else {
      origins_.push_back(origin);
    }
  }
  for (const std::string& header : conf.AllowHeaders) {
    if (header == "*") {
      any_header_ = true;
    } else {
      headers_.push_back(header);
    }
  }
  // Joins the configured list as it stands, so a "*" in it is sent to the browser too.
  allow_headers_ = fmt::format("{}", fmt::join(conf.AllowHeaders, ", "));
}

// Returns a view of this unit's own string or of a literal, not of the request's header, so it
// stays valid after the request is gone.
std::string_view CorsMiddleware::Allowed(std::string_view origin) const {
  if (origin.empty()) return {};
  if (any_origin_) return "*";
  for (const std::string& allowed : origins_) {
    // Browsers send origins as serialised: scheme and host in lower case.
    if (allowed == origin) return allowed;
  }
  return {};
}

bool CorsMiddleware::MethodAllowed(std::string_view method) const {
  // Browsers send the safelisted methods without asking for them.
  return method == "GET" || method == "HEAD" || method == "POST" ||
         std::find(methods_.begin(), methods_.end(), method) != methods_.end();
}

bool CorsMiddleware::HeadersAllowed(std::string_view requested) const {
  if (any_header_) return true;
  std::string_view name;
  while (NextListItem(requested, name)) {
    // One header outside the list refuses the whole preflight.
    if (!Contains(headers_, name)) return false;
  }
  return true;
}

bool CorsMiddleware::Enter(Call& call) {
  const HttpRequest& req = *call.request;
  const std::string_view origin = req[http::field::origin];
  // All three conditions are needed: an OPTIONS request lacking either header is not a preflight
  // and goes on like any other request.
  if (call.method == "OPTIONS" && !origin.empty() &&
      req.find(http::field::access_control_request_method) != req.end()) {
    Preflight(call, origin);
    return false;
  }
  // Stays empty for a missing or refused origin, which Leave takes as the sign to add no allow
  // headers.
  call.allowed_origin = Allowed(origin);
  return true;
}

void CorsMiddleware::Preflight(Call& call, std::string_view origin) const {
  const HttpRequest& req = *call.request;
  HttpResponse res(http::status::no_content, call.version);
  // Set before the decision, so that refusals carry it as well. With any origin allowed the answer
  // is the same "*" for all, and no Vary is needed.
  if (!any_origin_) res.set(http::field::vary, "Origin");
  const std::string_view allowed = Allowed(origin);
  if (!allowed.empty() && MethodAllowed(req[http::field::access_control_request_method]) &&
      HeadersAllowed(req[http::field::access_control_request_headers])) {
    res.set(http::field::access_control_allow_origin, allowed);
    if (credentials_) res.set(http::field::access_control_allow_credentials, "true");
    if (!allow_methods_.empty()) res.set(http::field::access_control_allow_methods, allow_methods_);
    if (!allow_headers_.empty()) res.set(http::field::access_control_allow_headers, allow_headers_);
    res.set(http::field::access_control_max_age, max_age_);
  }
  call.response = std::move(res);
}

void CorsMiddleware::Leave(Call& call) {
  HttpResponse& res = call.response;
  // The answer differs by Origin: a cache must keep them apart.
  if (!any_origin_) AddVary(res, "Origin");
  // Comes after the Vary above on purpose: an answer cached without the allow header must not be
  // reused for an allowed origin.
  if (call.allowed_origin.empty()) return;
  res.set(http::field::access_control_allow_origin, call.allowed_origin);
  if (credentials_) res.set(http::field::access_control_allow_credentials, "true");
  if (!expose_headers_.empty()) {
    res.set(http::field::access_control_expose_headers, expose_headers_);
  }
}

}  // namespace qel::rest
