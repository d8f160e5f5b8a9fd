#include "framework/rest/handler.h"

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
