// The API document against its committed copy, docs/openapi.json, and
// against the route table it is generated from.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cmd/qel-bff-api/internal/console/console.h"
#include "cmd/qel-bff-api/internal/handler/routes.h"
#include "framework/i18n/i18n.h"
#include "pkg/languages/languages.h"

namespace qel::app::handler {
namespace {

namespace json = boost::json;

class OpenApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    languages::RegisterLanguages();
    ASSERT_FALSE(i18n::LoadCatalogue("/nonexistent/languages"));
  }
};

TEST_F(OpenApiTest, CommittedCopyIsTheGeneratedDocument) {
  std::ifstream in(QEL_OPENAPI_COPY, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << QEL_OPENAPI_COPY;
  std::stringstream copy;
  copy << in.rdbuf();
  // A failure means a route, a record's field table or a code changed: write
  // the copy anew with `qel-bff-api -openapi docs/openapi.json` and review
  // the difference.
  EXPECT_TRUE(copy.str() == OpenApiDocument())
      << "docs/openapi.json differs from the document the route table and the record field "
         "tables give; regenerate it with: build/cmd/qel-bff-api/qel-bff-api -openapi "
         "docs/openapi.json";
}

TEST_F(OpenApiTest, EveryApiRouteIsAnOperation) {
  json::value doc = json::parse(OpenApiDocument());
  EXPECT_EQ(doc.at("openapi").as_string(), "3.1.0");
  std::set<std::string> ids;
  std::size_t operations = 0;
  for (const auto& path : doc.at("paths").as_object()) {
    for (const auto& op : path.value().as_object()) {
      ++operations;
      EXPECT_TRUE(ids.insert(std::string(op.value().at("operationId").as_string())).second)
          << op.value().at("operationId");
      EXPECT_TRUE(op.value().at("responses").as_object().contains("503")) << path.key();
    }
  }
  // 34 envelope routes, and the proxy pair and the probe for each of seven methods.
  EXPECT_EQ(operations, 34u + 3u * 7u);
  EXPECT_EQ(operations, DocumentedOperationCount());
  EXPECT_TRUE(ids.contains("GetNodeTree"));
  EXPECT_TRUE(ids.contains("InvokeNodeServicePost"));
  // Neither the document nor the console describes itself.
  EXPECT_FALSE(doc.at("paths").as_object().contains("/openapi.json"));
  EXPECT_FALSE(doc.at("paths").as_object().contains("/console/{file}"));
}

TEST_F(OpenApiTest, EnvelopeRoutesCarryTheirRecords) {
  json::value doc = json::parse(OpenApiDocument());
  const json::value& accept = doc.at("paths").at("/v1/contracts/{contract_id}/accept").at("put");
  EXPECT_EQ(accept.at("parameters").at(0).at("in").as_string(), "path");
  EXPECT_EQ(accept.at("requestBody").at("content").at("application/json").at("schema").at(
                "required"),
            json::value(json::array{"contract_id"}));
  const json::value& envelope =
      accept.at("responses").at("200").at("content").at("application/json").at("schema");
  EXPECT_EQ(envelope.at("properties").at("code").at("$ref").as_string(),
            "#/components/schemas/ApiCode");
  EXPECT_EQ(envelope.at("required"), json::value(json::array{"code", "message", "friendly_message", "data"}));
  // The check-remove route answers a binding failure without `data`.
  const json::value& check = doc.at("paths").at("/v1/node/checkremove").at("post");
  EXPECT_EQ(check.at("responses").at("200").at("content").at("application/json").at("schema").at(
                "required"),
            json::value(json::array{"code", "message", "friendly_message"}));
  // Codes with their English texts.
  const json::array& codes = doc.at("components").at("schemas").at("ApiCode").at("oneOf").as_array();
  ASSERT_EQ(codes.size(), 41u);
  EXPECT_EQ(codes[20].at("const").to_number<std::int64_t>(), 200020);
  EXPECT_EQ(codes[20].at("title").as_string(), "contract state abnormal");
}

TEST(Console, ServesItsFilesAndNothingElse) {
  auto index = console::Find("");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  ASSERT_TRUE(console::Find("console.js"));
  EXPECT_EQ(console::Find("console.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_FALSE(console::Find("../CMakeLists.txt"));
  EXPECT_FALSE(console::Find("nope.html"));
}

}  // namespace
}  // namespace qel::app::handler
