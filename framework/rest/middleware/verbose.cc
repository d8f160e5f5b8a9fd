#include "framework/rest/middleware/verbose.h"

#include <boost/beast/core/string.hpp>

#include "framework/logx/logx.h"

namespace qel::rest {
namespace {

// Headers whose values are secrets: never written to the log.
bool SecretHeader(std::string_view name) {
  namespace beast = boost::beast;
  return beast::iequals(name, "authorization") || beast::iequals(name, "proxy-authorization") ||
         beast::iequals(name, "cookie") || beast::iequals(name, "set-cookie") ||
         beast::iequals(name, "x-api-key");
}

// The request as the verbose line shows it: headers (secrets hidden) and body.
std::string DescribeRequest(const HttpRequest& req, bool streamed) {
  std::string out = "headers: {";
  bool first = true;
  for (const auto& field : req) {
    if (!first) out += ", ";
    first = false;
    const std::string_view name = field.name_string();
    out += name;
    out += ": ";
    if (SecretHeader(name)) {
      out += "[hidden]";
    } else {
      out += std::string_view(field.value());
    }
  }
  out += "} body: ";
  out += streamed ? std::string_view("[streamed]") : std::string_view(req.body());
  return out;
}

}  // namespace

bool VerboseMiddleware::Enter(Call& call) {
  call.described = DescribeRequest(*call.request, call.streamed);
  return true;
}

void VerboseMiddleware::Written(Call& call) {
  const HttpResponse& res = call.response;
  const std::string_view coding = res[http::field::content_encoding];
  std::string_view body = res.body();
  // An encoded body is bytes, not text: its size and coding stand for it.
  std::string encoded;
  if (!coding.empty()) {
    encoded = "[" + std::to_string(body.size()) + " bytes " + std::string(coding) + "]";
    body = encoded;
  }
  logx::Logger(call.ctx).Infof("[HTTP] {} {} - request: {} - response: {} {}", call.method,
                               call.target, call.described, res.result_int(), body);
}

}  // namespace qel::rest
