/*
 * Builds and adjusts JSON Schema fragments as Boost.JSON values and prints them. Most functions
 * change a schema in place, descending through "items" so that a rule for a list lands on its
 * elements. Schemas gathers named enums as components and hands out references to them. Options
 * have to be applied to a scalar before Nullable, because ApplyOptions expects "type" to be a
 * single string and Nullable adds null to an enum that is already there.
 */
#include "framework/openapi/schema.h"

#include <boost/json/serialize.hpp>
#include <charconv>
#include <string>
#include <vector>

namespace qel::openapi {

// {"type": "string"} becomes {"type": ["string", "null"]}. A schema without "type", such as a
// "$ref", is wrapped in "anyOf" beside a null type instead.
json::value Nullable(json::value schema) {
  json::object& s = schema.as_object();
  if (json::value* type = s.if_contains("type")) {
    if (type->is_string()) {
      *type = json::array{type->as_string(), "null"};
    } else if (type->is_array()) {
      json::array& types = type->as_array();
      bool has_null = false;
      for (const json::value& t : types)
        has_null = has_null || (t.is_string() && t.as_string() == "null");
      if (!has_null) types.emplace_back("null");
    }
    // An enum restricts values independently of "type", so null has to be listed there as well.
    if (json::value* values = s.if_contains("enum")) values->as_array().emplace_back(nullptr);
    return schema;
  }
  return json::object{{"anyOf", json::array{std::move(schema), json::object{{"type", "null"}}}}};
}

// For a list of integers, the options "1" and "2" put "enum": [1, 2] on the items and leave the
// list itself unchanged. Without options nothing is touched.
void ApplyOptions(json::value& schema, std::span<const std::string_view> options) {
  if (options.empty()) return;
  json::object* s = &schema.as_object();
  while (json::value* items = s->if_contains("items")) s = &items->as_object();
  const json::string& type = s->at("type").as_string();
  json::array values;
  for (std::string_view o : options) {
    // Options arrive as text, but an enum matches by JSON type: the string "1" would never match
    // the integer 1.
    if (type == "integer") {
      std::int64_t n = 0;
      std::from_chars(o.data(), o.data() + o.size(), n);
      values.emplace_back(n);
    } else if (type == "boolean") {
      values.emplace_back(o == "true");
    } else {
      values.emplace_back(o);
    }
  }
  (*s)["enum"] = std::move(values);
}

namespace {

// The scalar of `schema`: itself, or the items of its (nested) lists.
json::object& Scalar(json::value& schema) {
  json::object* s = &schema.as_object();
  while (json::value* items = s->if_contains("items")) s = &items->as_object();
  return *s;
}

// "type" is a list once Nullable has run, so both shapes are examined. A schema without a type,
// such as a reference, doesn't count as text.
bool HoldsText(const json::object& s) {
  const json::value* type = s.if_contains("type");
  if (type == nullptr) return false;
  if (type->is_string()) return type->as_string() == "string";
  for (const json::value& t : type->as_array()) {
    if (t.is_string() && t.as_string() == "string") return true;
  }
  return false;
}

// A time as text::Rfc3339Local writes it.
constexpr std::string_view kTimePattern =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})";

}  // namespace

void ApplyTextForm(json::value& schema, record::TextForm form) {
  json::object& s = Scalar(schema);
  if (form == record::TextForm::kText || !HoldsText(s)) return;
  switch (form) {
    case record::TextForm::kTimeOrEmpty:
      // "|" binds more loosely than the anchors, so each alternative carries its own pair. No
      // "format" is set here, since an empty string isn't a valid date-time.
      s["pattern"] = "^$|^" + std::string(kTimePattern) + "$";
      break;
    case record::TextForm::kTime:
      s["format"] = "date-time";
      s["pattern"] = "^" + std::string(kTimePattern) + "$";
      break;
    case record::TextForm::kBase64:
      s["contentEncoding"] = "base64";
      break;
    case record::TextForm::kText:
      break;
  }
}

std::string FieldDescription(std::string_view description, record::TextForm form) {
  std::string out(description);
  // A missing description stays empty rather than becoming only the note on the format, and
  // Describe then adds no key.
  if (out.empty()) return out;
  switch (form) {
    case record::TextForm::kTimeOrEmpty:
      out += " RFC 3339 in the server's time zone, whole seconds; \"\" when there is none.";
      break;
    case record::TextForm::kTime:
      out += " RFC 3339 in the server's time zone, whole seconds.";
      break;
    case record::TextForm::kText:
    case record::TextForm::kBase64:
      break;
  }
  return out;
}

void Describe(json::value& schema, std::string_view description) {
  if (!description.empty()) schema.as_object()["description"] = description;
}

// The three arrays run in parallel: the name and meaning at an index belong to the number at that
// index.
json::value IntegerEnum(std::string_view description, std::span<const NamedInteger> values) {
  json::array numbers;
  json::array names;
  json::array meanings;
  for (const NamedInteger& v : values) {
    numbers.emplace_back(v.value);
    names.emplace_back(v.name);
    meanings.emplace_back(v.description);
  }
  return {{"description", description},
          {"type", "integer"},
          {"format", "int64"},
          {"enum", std::move(numbers)},
          {"x-enum-varnames", std::move(names)},
          {"x-enum-descriptions", std::move(meanings)}};
}

json::value Schemas::EnumRef(const record::Enum& e) {
  // The component is built on first use and found by its name afterwards, so enums that share a
  // name also share the first one's component.
  if (!components_.contains(e.name)) {
    std::vector<NamedInteger> values;
    for (const record::EnumValue& v : e.values) {
      NamedInteger n{.name = std::string(v.name), .description = std::string(v.description)};
      // The enum carries its value as text; the component lists it as a number.
      std::from_chars(v.text.data(), v.text.data() + v.text.size(), n.value);
      values.push_back(std::move(n));
    }
    components_[e.name] = IntegerEnum(e.description, values);
  }
  return {{"$ref", "#/components/schemas/" + std::string(e.name)}};
}

void Schemas::ApplyKey(json::value& schema, const record::Key& key) {
  if (key.values == nullptr) {
    ApplyOptions(schema, key.options);
    return;
  }
  // The walk keeps a pointer to the value rather than to its object, because the innermost schema
  // is replaced as a whole by the reference and loses its other keywords.
  json::value* s = &schema;
  while (json::value* items = s->as_object().if_contains("items")) s = items;
  *s = EnumRef(*key.values);
}

namespace {

// Writes `v` with its first line at the current position; `depth` indents only the lines that
// follow, by two spaces a level. Empty objects and arrays fall through to the last branch and stay
// on one line as {} or [].
void AppendPretty(std::string& out, const json::value& v, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  if (v.is_object() && !v.get_object().empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& member : v.get_object()) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      // Serializing the key as a JSON string adds the quotes and escapes any special characters.
      out += json::serialize(json::string(member.key()));
      out += ": ";
      AppendPretty(out, member.value(), depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else if (v.is_array() && !v.get_array().empty()) {
    out.push_back('[');
    bool first = true;
    for (const json::value& e : v.get_array()) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      AppendPretty(out, e, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else {
    out += json::serialize(v);
  }
}

}  // namespace

std::string Pretty(const json::value& value) {
  std::string out;
  AppendPretty(out, value, 0);
  // The text ends in a line break, which AppendPretty itself never adds after a value.
  out.push_back('\n');
  return out;
}

}  // namespace qel::openapi
