/*
 * Checks the schemas built from record field tables by comparing serialised JSON with literal
 * text. Small records declare the mix of keys, options and text forms under test; the tests turn
 * them into answers, request bodies and parameters, then look at the returned value and at the
 * components it refers to. Serialising keeps insertion order, so the order of keys is part of what
 * is checked. Components pile up in a Schemas object, so each test that needs one starts with its
 * own.
 */
#include "framework/openapi/schema.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qel::openapi {
namespace {

using record::Bytes;
using record::kOptional;
using record::List;
using record::Map;
using record::Member;

// Options are declared as text but read as values of the field's type: on the integer `state` they
// come out as the numbers 0 and 1, not as strings.
inline constexpr std::string_view kStates[] = {"0", "1"};

// The only key is optional, so RequiresJsonKey<Meta>() is false and a request may leave out a Meta
// field even when that field's own key is not optional.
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
  // Has a form key but no JSON key: an answer still writes it, under the name `Limit`, while the
  // JSON request schema leaves it out.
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

// Tag is not used inside, so an incomplete type declared in place is enough as argument.
template <class Tag>
struct Page {
  // A plain vector is an array that is never null in the schema, unlike the List in Sample, whose
  // type also admits null.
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
  // For a plain record the return value is only the reference; the schema itself has to be fetched
  // from the components.
  EXPECT_EQ(Compact(schemas.Answer<Sample>()), R"({"$ref":"#/components/schemas/Sample"})");
  // A nullable reference has no `type` to widen, so `meta` becomes an anyOf with null, while `ids`
  // and `by_id` get a type list. `state` is optional in requests only, so here its enum holds no
  // null.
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
  // An optional key admits null, and `state` needs null in its enum as well, or the enum would
  // still rule it out. `meta` is neither required nor nullable: it may be left out, but the binder
  // rejects an explicit null for it.
  EXPECT_EQ(Compact(schemas.RequestObject<Sample>()),
            R"({"type":"object","properties":{"id":{"type":"string"},)"
            R"("state":{"type":["integer","null"],"format":"int64","enum":[0,1,null]},)"
            R"("key":{"type":"string","contentEncoding":"base64"},)"
            R"("meta":{"type":"object","properties":{"address":{"type":["string","null"]}}},)"
            R"("ids":{"type":["array","null"],"items":{"type":"string"}},)"
            R"("by_id":{"type":["object","null"],"additionalProperties":)"
            R"({"type":"object","properties":{"address":{"type":["string","null"]}}}}},)"
            R"("required":["id","key"]})");
  // Request records are written inline, and Sample uses no named enumeration, so nothing is
  // registered.
  EXPECT_TRUE(schemas.components().empty());
}

TEST(Schema, ParametersOfPathAndForm) {
  Schemas schemas;
  json::array params;
  schemas.Parameters<Sample>(record::Source::kPath, "path", params);
  schemas.Parameters<Sample>(record::Source::kForm, "query", params);
  // Both calls append to the same array, path first. The text parameter has minLength 1 because
  // the binder counts an empty path or form value as absent; the JSON key `id` has no such limit.
  EXPECT_EQ(
      Compact(params),
      R"([{"name":"id","in":"path","required":true,"schema":{"type":"string","minLength":1}},)"
      R"({"name":"limit","in":"query","required":true,"schema":{"type":"integer","format":"int64"}}])");
}

// The values have a gap, so a mix-up of a value with its position would show: position 1 holds 2.
inline constexpr record::EnumValue kColourValues[] = {
    {"0", "Red", "Stop."},
    {"2", "Green", "Go."},
};
inline constexpr auto kColourTexts = record::TextsOf(kColourValues);
// Kept at namespace scope because the constexpr field table stores its address, which must be that
// of an object with static storage.
inline constexpr record::Enum kColour{"Colour", "A light's colour.", kColourValues, kColourTexts};

struct Light {
  static constexpr std::string_view kDescription = "One light.";

  std::int64_t colour = 0;
  std::vector<std::int64_t> history;
  std::string at;
  std::string since;
  // A string, not Bytes: its base64 encoding in the schema comes from the text form given in Doc,
  // not from the member's type.
  std::string key;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&Light::colour, "Colour").Json("colour", {.values = &kColour}).Doc("Its colour."),
        Member(&Light::history, "History").Json("history", {.values = &kColour}).Doc("Before."),
        Member(&Light::at, "At").Json("at").Doc("Changed.", record::TextForm::kTimeOrEmpty),
        Member(&Light::since, "Since").Json("since").Doc("Made.", record::TextForm::kTime),
        Member(&Light::key, "Key").Json("key", kOptional).Doc("Key.", record::TextForm::kBase64),
    };
  }
};

// The binder checks an enumeration's texts; the document names its values
// once, as a component, and every field of it refers there with its own
// description.
TEST(Schema, EnumerationsDescriptionsAndTextForms) {
  // Only `.values` was declared on this key; its options are filled from the enumeration's texts,
  // and these are what CheckOptions compares a bound value with.
  EXPECT_EQ(std::get<0>(record::kFieldsOf<Light>).json.options.size(), 2u);
  EXPECT_EQ(std::get<0>(record::kFieldsOf<Light>).json.options[1], "2");

  Schemas schemas;
  // Called for its side effect of registering Light and, through its fields, Colour.
  schemas.Answer<Light>();
  const json::value light = schemas.components().at("Light");
  EXPECT_EQ(light.at("description").as_string(), "One light.");
  EXPECT_EQ(Compact(light.at("properties").at("colour")),
            R"({"$ref":"#/components/schemas/Colour","description":"Its colour."})");
  // In a list the reference goes to the items, while the field's description stays on the array.
  EXPECT_EQ(Compact(light.at("properties").at("history")),
            R"({"type":"array","items":{"$ref":"#/components/schemas/Colour"},)"
            R"("description":"Before."})");
  const std::string time =
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})";
  // The empty alternative is what sets kTimeOrEmpty apart from kTime, whose pattern rejects "".
  EXPECT_EQ(light.at("properties").at("at").at("pattern").as_string(), "^$|^" + time + "$");
  EXPECT_EQ(light.at("properties").at("since").at("pattern").as_string(), "^" + time + "$");
  EXPECT_EQ(light.at("properties").at("since").at("format").as_string(), "date-time");
  EXPECT_EQ(light.at("properties").at("at").at("description").as_string(),
            "Changed. RFC 3339 in the server's time zone, whole seconds; \"\" when there is none.");
  EXPECT_EQ(
      Compact(schemas.components().at("Colour")),
      R"({"description":"A light's colour.","type":"integer","format":"int64",)"
      R"("enum":[0,2],"x-enum-varnames":["Red","Green"],"x-enum-descriptions":["Stop.","Go."]})");

  // A request names the same component; an optional key of it may be null.
  json::value request = schemas.RequestObject<Light>();
  // The key is not optional, so the reference stays bare, without an anyOf with null.
  EXPECT_EQ(Compact(request.at("properties").at("colour")),
            R"({"$ref":"#/components/schemas/Colour","description":"Its colour."})");
  EXPECT_EQ(Compact(request.at("properties").at("key")),
            R"({"type":["string","null"],"contentEncoding":"base64","description":"Key."})");
  EXPECT_EQ(request.at("description").as_string(), "One light.");
}

// Fixes the layout: empty objects and arrays stay on one line, and the text ends with a newline.
TEST(Schema, PrettyIsIndentedAndParsesBack) {
  json::value v = json::parse(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
  std::string text = Pretty(v);
  EXPECT_EQ(text,
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n"
            "  \"d\": []\n}\n");
  EXPECT_EQ(json::parse(text), v);
}

}  // namespace
}  // namespace qel::openapi
