// The API document against its committed copy, docs/openapi.json, against
// the route table it is generated from, and against what a reader of the
// document needs: every schema, property, parameter and operation described,
// every enumeration value named as the backend's schema names it.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/tovra/svc/cascading/cascading.pb.h"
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
  EXPECT_EQ(
      accept.at("requestBody").at("content").at("application/json").at("schema").at("required"),
      json::value(json::array{"contract_id"}));
  const json::value& envelope =
      accept.at("responses").at("200").at("content").at("application/json").at("schema");
  EXPECT_EQ(envelope.at("properties").at("code").at("$ref").as_string(),
            "#/components/schemas/ApiCode");
  EXPECT_EQ(envelope.at("required"),
            json::value(json::array{"code", "message", "friendly_message", "data"}));
  // The check-remove route answers a binding failure without `data`.
  const json::value& check = doc.at("paths").at("/v1/node/checkremove").at("post");
  EXPECT_EQ(check.at("responses")
                .at("200")
                .at("content")
                .at("application/json")
                .at("schema")
                .at("required"),
            json::value(json::array{"code", "message", "friendly_message"}));
  // Codes named as in the code table, with their English texts.
  const json::value& codes = doc.at("components").at("schemas").at("ApiCode");
  ASSERT_EQ(codes.at("enum").as_array().size(), 41u);
  EXPECT_EQ(codes.at("enum").at(20).to_number<std::int64_t>(), 200020);
  EXPECT_EQ(codes.at("x-enum-varnames").at(20).as_string(), "ContractStateAbnormal");
  EXPECT_EQ(codes.at("x-enum-descriptions").at(20).as_string(), "contract state abnormal");
  EXPECT_EQ(codes.at("x-enum-varnames").at(0).as_string(), "Succeed");
}

// Walks every schema below `schema`, calling `property(where)` for a
// property without a description.
void FindUndescribed(const json::value& schema, const std::string& where,
                     std::vector<std::string>& out) {
  if (schema.is_array()) {
    for (std::size_t i = 0; i < schema.as_array().size(); ++i) {
      FindUndescribed(schema.as_array()[i], where + "/" + std::to_string(i), out);
    }
    return;
  }
  if (!schema.is_object()) return;
  for (const auto& member : schema.as_object()) {
    std::string at = where + "/" + std::string(member.key());
    if (member.key() == "properties") {
      for (const auto& prop : member.value().as_object()) {
        if (!prop.value().as_object().contains("description")) {
          out.push_back(at + "/" + std::string(prop.key()));
        }
      }
    }
    if (member.key() != "enum" && member.key() != "const") FindUndescribed(member.value(), at, out);
  }
}

TEST_F(OpenApiTest, EverySchemaPropertyParameterAndOperationIsDescribed) {
  json::value doc = json::parse(OpenApiDocument());
  std::vector<std::string> undescribed;
  for (const auto& kind : doc.at("components").as_object()) {
    for (const auto& c : kind.value().as_object()) {
      if (!c.value().as_object().contains("description")) {
        undescribed.push_back("components/" + std::string(kind.key()) + "/" + std::string(c.key()));
      }
    }
  }
  FindUndescribed(doc.at("components"), "components", undescribed);
  for (const auto& path : doc.at("paths").as_object()) {
    for (const auto& op : path.value().as_object()) {
      std::string at = std::string(path.key()) + " " + std::string(op.key());
      if (!op.value().as_object().contains("description")) undescribed.push_back(at);
      if (const json::value* params = op.value().as_object().if_contains("parameters")) {
        for (const json::value& p : params->as_array()) {
          if (!p.as_object().contains("$ref") && !p.as_object().contains("description")) {
            undescribed.push_back(at + " parameter " + std::string(p.at("name").as_string()));
          }
        }
      }
      FindUndescribed(op.value(), at, undescribed);
    }
  }
  EXPECT_TRUE(undescribed.empty())
      << "without a description: " << ::testing::PrintToString(undescribed);
}

// Each enumeration of the records is named with the backend schema's own
// value names, every value of it, in the schema's order.
TEST_F(OpenApiTest, EnumerationsCarryTheSchemaNames) {
  namespace pb = ::tovra::qel::cascading;
  json::value doc = json::parse(OpenApiDocument());
  const json::object& schemas = doc.at("components").at("schemas").as_object();
  for (const google::protobuf::EnumDescriptor* e :
       {pb::ContractStatus_descriptor(), pb::ContractType_descriptor(),
        pb::RemoveNodeType_descriptor()}) {
    SCOPED_TRACE(e->name());
    ASSERT_TRUE(schemas.contains(e->name()));
    const json::value& s = schemas.at(e->name());
    const json::array& values = s.at("enum").as_array();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(e->value_count()));
    ASSERT_EQ(s.at("x-enum-varnames").as_array().size(), values.size());
    ASSERT_EQ(s.at("x-enum-descriptions").as_array().size(), values.size());
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(values[i].to_number<int>(), e->value(i)->number());
      EXPECT_EQ(s.at("x-enum-varnames").at(i).as_string(), e->value(i)->name());
      EXPECT_FALSE(s.at("x-enum-descriptions").at(i).as_string().empty());
    }
  }
  // Where a record carries one, the field refers to it.
  const json::value& contract = schemas.at("NodeContract").at("properties");
  EXPECT_EQ(contract.at("contract_status").at("$ref").as_string(),
            "#/components/schemas/ContractStatus");
  EXPECT_EQ(contract.at("contract_type").at("$ref").as_string(),
            "#/components/schemas/ContractType");
  EXPECT_TRUE(contract.at("finist_at").at("pattern").as_string().starts_with("^$|^"));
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
