#include "framework/rest/handler.h"

#include <charconv>
#include <string_view>

#include "framework/logx/logx.h"

namespace qel::rest {

HttpResponse Plain(http::status status, unsigned version, std::string body) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

std::string RequestContext::PathParam(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return std::string();
}

void RequestContext::Write(http::status status, std::string_view content_type, std::string body) {
  response_.result(status);
  response_.set(http::field::content_type, content_type);
  response_.body() = std::move(body);
}

// Every envelope is a JSON object whose first member is "code" (its record
// declares it first), so the prefix tells an envelope.
std::optional<int64_t> EnvelopeCode(const HttpResponse& response) {
  constexpr std::string_view kPrefix = "{\"code\":";
  const std::string& body = response.body();
  if (body.size() <= kPrefix.size() ||
      std::string_view(body).substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  int64_t code = 0;
  const char* begin = body.data() + kPrefix.size();
  auto [end, ec] = std::from_chars(begin, body.data() + body.size(), code);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return code;
}

void WriteJson(RequestContext& rc, http::status status,
               const errors::Result<std::string>& encoded) {
  if (encoded.error) {
    logx::Logger(rc.ctx()).Errorf("marshal json failed, error: {}", encoded.error.Text());
    rc.Write(http::status::internal_server_error, "text/plain; charset=utf-8",
             encoded.error.Text());
    return;
  }
  rc.Write(status, "application/json; charset=utf-8", encoded.value);
}

}  // namespace qel::rest
