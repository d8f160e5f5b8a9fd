// The request binder over real request records: path parameters, form values
// from the query and a URL-encoded body, and the JSON body. A bound record
// must write back as JSON that parses.
//
// Input: line 1 "<record> <method> <content type>", line 2 the path parameter
// value, line 3 the query string, then the body.

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/qel-bff-api/internal/types/contract.h"
#include "cmd/qel-bff-api/internal/types/node.h"
#include "framework/record/bind.h"
#include "framework/record/json.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace qel;

template <class T>
void BindAndWrite(const record::BindInput& in) {
  T rec{};
  if (record::Bind(in, rec)) return;
  std::string out;
  record::AppendJson(out, rec);
  boost::system::error_code ec;
  boost::json::parse(out, ec);
  if (ec) {
    fprintf(stderr, "bound record writes invalid JSON: %s\n", out.c_str());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  std::string_view head = fuzz::NextLine(in);
  const char which = head.empty() ? '0' : head[0];
  std::string_view method = "GET";
  std::string_view content_type;
  if (size_t sp = head.find(' '); sp != std::string_view::npos) {
    std::string_view rest = head.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    method = rest.substr(0, sp2);
    if (sp2 != std::string_view::npos) content_type = rest.substr(sp2 + 1);
  }
  std::string_view param = fuzz::NextLine(in);
  std::string_view query = fuzz::NextLine(in);
  const record::PathParam params[] = {{"contract_id", param}, {"node_id", param}};
  record::BindInput bind{.method = method,
                         .path_params = params,
                         .query = query,
                         .content_type = content_type,
                         .content_length = in.size(),
                         .body = in};
  switch (which % 6) {
    case 0:
      BindAndWrite<app::types::GetCurrentNodeChildrenNodesRequest>(bind);
      break;
    case 1:
      BindAndWrite<app::types::CreateConnectContractRequest>(bind);
      break;
    case 2:
      BindAndWrite<app::types::AcceptConnectContractRequest>(bind);
      break;
    case 3:
      BindAndWrite<app::types::UpdateNodeRequest>(bind);
      break;
    case 4:
      BindAndWrite<app::types::RemoveNodeRequest>(bind);
      break;
    default:
      BindAndWrite<app::types::GetContractRequest>(bind);
      break;
  }
  return 0;
}
