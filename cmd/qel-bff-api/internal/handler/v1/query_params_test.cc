#include "cmd/qel-bff-api/internal/handler/v1/query_params.h"

#include <gtest/gtest.h>

#include "cmd/qel-bff-api/internal/converter/converter.h"

namespace qel::app::handler::v1 {
namespace {

// The backend request a target leads to, or the binding's error text.
std::string Bound(std::string_view target) {
  types::QueryContractsRequest req;
  if (errors::Error err = ParseQueryParams(target, req)) return "error: " + err.Text();
  return converter::ApiQueryContractsRequest2Ptoto(&req)->ShortDebugString();
}

// The route tests drive the common cases through HTTP; these are the ones
// only the function itself can be asked.
TEST(QueryParamsTest, KeyMatchAndTargets) {
  struct Case {
    std::string_view target;
    std::string want;
  } cases[] = {
      // An exact key wins over an earlier key that differs in case.
      {"/v1/contracts?PAGING_CONFIG.OFFSET=1&paging_config.offset=2",
       "paging_config { offset: 2 } filter_option { }"},
      // Of two keys that differ in case only, the first counts, with all its values.
      {"/v1/contracts?Filter_Option.Audit_Node_Filters=a&FILTER_OPTION.AUDIT_NODE_FILTERS=b"
       "&Filter_Option.Audit_Node_Filters=c",
       R"(paging_config { } filter_option { audit_node_filters: "a" audit_node_filters: "c" })"},
      {"http://127.0.0.1:8888/v1/contracts?paging_config.limit=3",
       "paging_config { limit: 3 } filter_option { }"},
      {"/v1/contracts?paging_config.offset=%2B7&filter_option.type_filters=%2D1",
       "paging_config { offset: 7 } filter_option { type_filters: -1 }"},
      {"/v1/contracts?paging_config.offset=9223372036854775808",
       R"(error: paging_config.offset: "9223372036854775808" is not a decimal integer)"},
      {"/v1/contracts?a=%zz", R"(error: parse "/v1/contracts?a=%zz": mismatch)"},
      {"/v1/contracts", "paging_config { } filter_option { }"},
  };
  for (const Case& c : cases) EXPECT_EQ(Bound(c.target), c.want) << c.target;
  types::QueryContractsRequest req;
  EXPECT_TRUE(ParseQueryParams("/v1/contracts?x=%", req));
  EXPECT_TRUE(ParseQueryParams("/v1/con tracts?a=1", req));
}

}  // namespace
}  // namespace qel::app::handler::v1
