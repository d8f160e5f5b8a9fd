#include "framework/openapi/schema.h"

#include <boost/json/serialize.hpp>
#include <charconv>

namespace qel::openapi {

json::value Nullable(json::value schema) {
  json::object& s = schema.as_object();
  if (json::value* type = s.if_contains("type")) {
    if (type->is_string()) {
      *type = json::array{type->as_string(), "null"};
    } else if (type->is_array()) {
      json::array& types = type->as_array();
      bool has_null = false;
      for (const json::value& t : types) has_null = has_null || (t.is_string() && t.as_string() == "null");
      if (!has_null) types.emplace_back("null");
    }
    if (json::value* values = s.if_contains("enum")) values->as_array().emplace_back(nullptr);
    return schema;
  }
  return json::object{{"anyOf", json::array{std::move(schema), json::object{{"type", "null"}}}}};
}

void ApplyOptions(json::value& schema, std::span<const std::string_view> options) {
  if (options.empty()) return;
  json::object* s = &schema.as_object();
  while (json::value* items = s->if_contains("items")) s = &items->as_object();
  const json::string& type = s->at("type").as_string();
  json::array values;
  for (std::string_view o : options) {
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
  out.push_back('\n');
  return out;
}

}  // namespace qel::openapi
