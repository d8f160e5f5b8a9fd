// The query binding of GET /v1/contracts over a request target as received:
// dotted keys, repeated keys, letter case, percent escapes, absolute URIs.
// A bound request must convert to the backend request and write back as JSON
// that parses.
//
// Input: the request target.

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/qel-bff-api/internal/converter/converter.h"
#include "cmd/qel-bff-api/internal/handler/v1/query_params.h"
#include "framework/record/json.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  app::types::QueryContractsRequest req;
  if (app::handler::v1::ParseQueryParams(fuzz::AsText(data, size), req)) return 0;
  if (!app::converter::ApiQueryContractsRequest2Ptoto(&req)) abort();
  std::string out;
  record::AppendJson(out, req);
  boost::system::error_code ec;
  boost::json::parse(out, ec);
  if (ec) {
    fprintf(stderr, "bound query writes invalid JSON: %s\n", out.c_str());
    abort();
  }
  return 0;
}
