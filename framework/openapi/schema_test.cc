#include "framework/openapi/schema.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::openapi {
namespace {

using record::Bytes;
using record::kOptional;
using record::List;
using record::Map;
using record::Member;

inline constexpr std::string_view kStates[] = {"0", "1"};

struct Meta {
  std::string address;

  static constexpr auto Fields() {
    return std::tuple{Member(&Meta::address, "Address").Json("address", kOptional)};
  }
};

struct Sample {
  std::string id;
  std::int64_t state = 0;
  Bytes key;
  std::optional<Meta> meta;
  List<std::string> ids;
  Map<Meta> by_id;
  std::int64_t limit = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&Sample::id, "Id").Path("id").Json("id"),
        Member(&Sample::state, "State").Json("state", {.optional = true, .options = kStates}),
        Member(&Sample::key, "Key").Json("key"),
        Member(&Sample::meta, "Meta").Json("meta"),
        Member(&Sample::ids, "Ids").Json("ids", kOptional),
        Member(&Sample::by_id, "ById").Json("by_id", kOptional),
        Member(&Sample::limit, "Limit").Form("limit"),
    };
  }
};

template <class Tag>
struct Page {
  std::vector<Meta> rows;
  static constexpr auto Fields() { return std::tuple{Member(&Page::rows, "Rows").Json("rows")}; }
};

std::string Compact(const json::value& v) { return json::serialize(v); }

TEST(Schema, ComponentNameIsTheUnqualifiedNameOfPlainRecords) {
  EXPECT_EQ(ComponentName<Sample>(), "Sample");
  EXPECT_EQ(ComponentName<Page<struct PageTag>>(), "");
}

TEST(Schema, AnswerWritesEveryKeyAndNamesPlainRecords) {
  Schemas schemas;
  EXPECT_EQ(Compact(schemas.Answer<Sample>()), R"({"$ref":"#/components/schemas/Sample"})");
  EXPECT_EQ(
      Compact(schemas.components().at("Sample")),
      R"({"type":"object","properties":{"id":{"type":"string"},)"
      R"("state":{"type":"integer","format":"int64","enum":[0,1]},)"
      R"("key":{"type":["string","null"],"contentEncoding":"base64"},)"
      R"("meta":{"anyOf":[{"$ref":"#/components/schemas/Meta"},{"type":"null"}]},)"
      R"("ids":{"type":["array","null"],"items":{"type":"string"}},)"
      R"("by_id":{"type":["object","null"],"additionalProperties":{"$ref":"#/components/schemas/Meta"}},)"
      R"("Limit":{"type":"integer","format":"int64"}},)"
      R"("required":["id","state","key","meta","ids","by_id","Limit"],"additionalProperties":false})");
  // A template is written where it is used.
  EXPECT_EQ(Compact(schemas.Answer<Page<struct PageTag>>()),
            R"({"type":"object","properties":{"rows":{"type":"array","items":)"
            R"({"$ref":"#/components/schemas/Meta"}}},"required":["rows"],)"
            R"("additionalProperties":false})");
}

TEST(Schema, RequestObjectRequiresWhatTheBinderRequires) {
  Schemas schemas;
  EXPECT_EQ(Compact(schemas.RequestObject<Sample>()),
            R"({"type":"object","properties":{"id":{"type":"string"},)"
            R"("state":{"type":["integer","null"],"format":"int64","enum":[0,1,null]},)"
            R"("key":{"type":"string","contentEncoding":"base64"},)"
            R"("meta":{"type":"object","properties":{"address":{"type":["string","null"]}}},)"
            R"("ids":{"type":["array","null"],"items":{"type":"string"}},)"
            R"("by_id":{"type":["object","null"],"additionalProperties":)"
            R"({"type":"object","properties":{"address":{"type":["string","null"]}}}}},)"
            R"("required":["id","key"]})");
  EXPECT_TRUE(schemas.components().empty());
}

TEST(Schema, ParametersOfPathAndForm) {
  Schemas schemas;
  json::array params;
  schemas.Parameters<Sample>(record::Source::kPath, "path", params);
  schemas.Parameters<Sample>(record::Source::kForm, "query", params);
  EXPECT_EQ(Compact(params),
            R"([{"name":"id","in":"path","required":true,"schema":{"type":"string","minLength":1}},)"
            R"({"name":"limit","in":"query","required":true,"schema":{"type":"integer","format":"int64"}}])");
}

TEST(Schema, PrettyIsIndentedAndParsesBack) {
  json::value v = json::parse(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
  std::string text = Pretty(v);
  EXPECT_EQ(text, "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n"
                  "  \"d\": []\n}\n");
  EXPECT_EQ(json::parse(text), v);
}

}  // namespace
}  // namespace qel::openapi
