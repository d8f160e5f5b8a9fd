// The JSON reader of request bodies, and the writers' string and base64
// escapes: whatever bytes come in, the body is accepted or refused with an
// error, and any text quoted for an answer or a log line reads back as one
// JSON string.

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/record/bind.h"
#include "framework/text/base64.h"
#include "framework/text/quote.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  std::string_view in = fuzz::AsText(data, size);

  boost::json::value body;
  record::internal::ReadJson({.method = "POST",
                              .content_type = "application/json",
                              .content_length = in.size(),
                              .body = in},
                             body);

  for (text::JsonStyle style : {text::JsonStyle::kHtmlSafe, text::JsonStyle::kLog}) {
    std::string quoted;
    text::AppendJsonString(quoted, in, style);
    boost::system::error_code ec;
    boost::json::value back = boost::json::parse(quoted, ec);
    if (ec || !back.is_string()) {
      fprintf(stderr, "quoted text does not read back as a JSON string\n");
      abort();
    }
  }

  std::string encoded;
  text::AppendBase64(encoded, in);
  text::Base64Decoded decoded = text::DecodeBase64(encoded);
  if (!decoded.ok() || decoded.bytes != in) {
    fprintf(stderr, "base64 does not round-trip\n");
    abort();
  }
  return 0;
}
