// The header values the browser-facing units read: Accept-Encoding (the
// coding chosen must be one offered, or none), If-None-Match, a remote's
// Content-Type and Vary, and a CORS preflight's requested method and headers.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/rest/config.h"
#include "framework/rest/middleware/compress.h"
#include "framework/rest/middleware/cors.h"
#include "framework/rest/middleware/etag.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::rest;
  const std::string_view value = qel::fuzz::AsText(data, size);

  const Coding offered[] = {Coding::kZstd, Coding::kGzip};
  const Coding chosen = Negotiate(value, offered);
  if (chosen == Coding::kBrotli) abort();
  (void)NoneMatchHolds(value, EntityTag(value));
  (void)CompressibleType(value);
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::vary, value);
  AddVary(res, "Accept-Encoding");

  static CorsMiddleware* cors = [] {
    CorsConf conf;
    conf.Enabled = true;
    conf.AllowOrigins = {"http://localhost:5173"};
    return new CorsMiddleware(conf);
  }();
  HttpRequest req{http::verb::options, "/x", 11};
  req.set(http::field::origin, "http://localhost:5173");
  req.set(http::field::access_control_request_method, value);
  req.set(http::field::access_control_request_headers, value);
  Call call;
  call.request = &req;
  call.method = "OPTIONS";
  if (cors->Enter(call)) abort();
  if (call.response.result() != http::status::no_content) abort();
  return 0;
}
