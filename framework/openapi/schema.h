// JSON Schema (draft 2020-12, the dialect of OpenAPI 3.1) of API records,
// read from their field tables: how the JSON writer writes a record into an
// answer, and what the binder reads of a request (JSON body, path and query
// keys), with each record's and field's description. Records that are not
// templates and enumerations become named components, so a document
// describes each of them once; an enumeration is written as `enum` with
// `x-enum-varnames` and `x-enum-descriptions`, the form client generators
// turn into named constants.
//
// A Schemas object is filled by one thread while a document is built (once, at
// start or in a tool); nothing here is shared.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "framework/record/record.h"

namespace qel::openapi {

namespace json = boost::json;

// The unqualified name of T, or empty when T is a template specialisation
// (such records are written inline where they are used).
template <class T>
std::string_view ComponentName() {
  std::string_view f = __PRETTY_FUNCTION__;  // "... [with T = ns::Name; ...]"
  std::size_t start = f.find("T = ");
  if (start == std::string_view::npos) return {};
  start += 4;
  std::string_view full = f.substr(start, f.find_first_of(";]", start) - start);
  if (full.find('<') != std::string_view::npos) return {};
  std::size_t colon = full.rfind("::");
  return colon == std::string_view::npos ? full : full.substr(colon + 2);
}

// True when binding T from a JSON body requires some key: a key without
// `optional`, directly or in a record that requires one itself.
// (record::HasRequiredKey names `M::value_type` of every member, so it only
// compiles for records whose members all have one.)
template <record::Record T>
constexpr bool RequiresJsonKey() {
  bool required = false;
  record::ForEachField<T>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Type;
    if (!f.json.declared() || f.json.optional) return;
    if constexpr (record::Record<M>) {
      required = required || RequiresJsonKey<M>();
    } else if constexpr (record::IsOptional<M>::value) {
      if constexpr (record::Record<typename M::value_type>) {
        required = required || RequiresJsonKey<typename M::value_type>();
      } else {
        required = true;
      }
    } else {
      required = true;
    }
  });
  return required;
}

// `schema` that also admits null.
json::value Nullable(json::value schema);

// Restricts the scalar of `schema` (or of its items) to `options`, read as
// values of the scalar's type.
void ApplyOptions(json::value& schema, std::span<const std::string_view> options);

// Adds to the text scalar of `schema` (or of its items) what `form` says of
// it: a pattern, a format, an encoding.
void ApplyTextForm(json::value& schema, record::TextForm form);

// Sets the description of `schema` when `description` is not empty.
void Describe(json::value& schema, std::string_view description);

// A field's description followed by what its text form means to a reader
// (how a time is written, and when it is empty).
std::string FieldDescription(std::string_view description, record::TextForm form);

// One value of an integer enumeration: the name a generated client gives it
// and what it means.
struct NamedInteger {
  std::int64_t value = 0;
  std::string name;
  std::string description;
};

// The schema of an enumeration of 64-bit integers.
json::value IntegerEnum(std::string_view description, std::span<const NamedInteger> values);

// The named record schemas a document refers to ("#/components/schemas/…").
class Schemas {
 public:
  // How record::AppendJson writes a T: every key of a record present, in
  // declaration order, none other; absent lists, maps, records and bytes null.
  template <class T>
  json::value Answer();

  // What the binder accepts for the JSON keys of record T: its declared keys,
  // those without `optional` required (a record only when it has required
  // keys itself); other keys are ignored.
  template <record::Record T>
  json::value RequestObject();

  // Appends the OpenAPI parameters T declares for `source` (path or form) to
  // `out`, as `in` ("path" or "query"); form keys of a record-valued field
  // are named "<field key>.<key>".
  template <record::Record T>
  void Parameters(record::Source source, std::string_view in, json::array& out,
                  const std::string& prefix = {});

  // The components object: name to schema, in the order first used.
  const json::object& components() const { return components_; }

 private:
  template <class M>
  json::value RequestValue(const record::Key& key);
  template <record::Record T>
  void AnswerFields(json::object& properties, json::array& required);
  // The schema of a text value bound from a path or query key into M.
  template <class M>
  json::value TextValue(const record::Key& key);
  // The named schema of `e`, added to the components on first use.
  json::value EnumRef(const record::Enum& e);
  // Restricts the scalar of `schema` (or of its items) as `key` declares: to
  // its enumeration's named schema, or to its options.
  void ApplyKey(json::value& schema, const record::Key& key);
  // Completes the schema of field `f`'s value read or written under `key`.
  template <class F>
  void CompleteField(json::value& schema, const F& f, const record::Key& key);

  json::object components_;
};

// The description a record gives of itself, if any.
template <class T>
constexpr std::string_view RecordDescription() {
  if constexpr (requires { T::kDescription; }) {
    return T::kDescription;
  } else {
    return {};
  }
}

template <class F>
void Schemas::CompleteField(json::value& schema, const F& f, const record::Key& key) {
  ApplyKey(schema, key);
  ApplyTextForm(schema, f.text_form);
  Describe(schema, FieldDescription(f.description, f.text_form));
}

template <class M>
json::value Schemas::TextValue(const record::Key& key) {
  json::value s;
  if constexpr (std::is_same_v<M, bool>) {
    s = {{"type", "boolean"}};
  } else if constexpr (std::is_same_v<M, std::int32_t>) {
    s = {{"type", "integer"}, {"format", "int32"}};
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    s = {{"type", "integer"}, {"format", "int64"}};
  } else {
    static_assert(std::is_same_v<M, std::string>, "path and query keys hold text");
    s = {{"type", "string"}, {"minLength", 1}};
  }
  ApplyKey(s, key);
  return s;
}

template <class T>
json::value Schemas::Answer() {
  if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return {{"type", "integer"}, {"format", sizeof(T) <= 4 ? "int32" : "int64"}};
  } else if constexpr (std::is_same_v<T, record::Bytes>) {
    return {{"type", json::array{"string", "null"}}, {"contentEncoding", "base64"}};
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return {{"type", "null"}};
  } else if constexpr (record::IsOptional<T>::value) {
    return Nullable(Answer<typename T::value_type>());
  } else if constexpr (std::is_pointer_v<T>) {
    return Nullable(Answer<std::remove_cv_t<std::remove_pointer_t<T>>>());
  } else if constexpr (record::IsVector<T>::value) {
    return {{"type", "array"}, {"items", Answer<typename T::value_type>()}};
  } else if constexpr (record::IsStringMap<T>::value) {
    return {{"type", "object"}, {"additionalProperties", Answer<typename T::mapped_type>()}};
  } else if constexpr (record::Record<T>) {
    std::string_view name = ComponentName<T>();
    if (!name.empty() && components_.contains(name)) {
      return {{"$ref", "#/components/schemas/" + std::string(name)}};
    }
    // Reserved before the fields are read, so the order of components is the
    // order in which a reader first meets them.
    if (!name.empty()) components_[name] = nullptr;
    json::object properties;
    json::array required;
    AnswerFields<T>(properties, required);
    json::value s = {{"type", "object"},
                     {"properties", std::move(properties)},
                     {"required", std::move(required)},
                     {"additionalProperties", false}};
    Describe(s, RecordDescription<T>());
    if (name.empty()) return s;
    components_[name] = std::move(s);
    return {{"$ref", "#/components/schemas/" + std::string(name)}};
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <record::Record T>
void Schemas::AnswerFields(json::object& properties, json::array& required) {
  record::ForEachField<T>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Type;
    if constexpr (record::Record<M>) {
      if (f.embedded) {
        AnswerFields<M>(properties, required);
        return;
      }
    }
    json::value s = Answer<M>();
    CompleteField(s, f, f.json);
    properties[f.OutputKey()] = std::move(s);
    required.emplace_back(f.OutputKey());
  });
}

template <class M>
json::value Schemas::RequestValue(const record::Key& key) {
  json::value s;
  if constexpr (std::is_same_v<M, std::string>) {
    s = {{"type", "string"}};
  } else if constexpr (std::is_same_v<M, bool>) {
    s = {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<M>) {
    s = {{"type", "integer"}, {"format", sizeof(M) <= 4 ? "int32" : "int64"}};
  } else if constexpr (std::is_same_v<M, record::Bytes>) {
    s = {{"type", "string"}, {"contentEncoding", "base64"}};
  } else if constexpr (record::IsOptional<M>::value) {
    return RequestValue<typename M::value_type>(key);
  } else if constexpr (record::IsVector<M>::value) {
    return {{"type", "array"}, {"items", RequestValue<typename M::value_type>(key)}};
  } else if constexpr (record::IsStringMap<M>::value) {
    return {{"type", "object"},
            {"additionalProperties", RequestValue<typename M::mapped_type>(key)}};
  } else if constexpr (record::Record<M>) {
    return RequestObject<M>();
  } else {
    static_assert(sizeof(M) == 0, "type cannot be bound from JSON");
  }
  ApplyKey(s, key);
  return s;
}

template <record::Record T>
json::value Schemas::RequestObject() {
  json::object properties;
  json::array required;
  record::ForEachField<T>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Type;
    const record::Key& key = f.json;
    if (!key.declared()) return;
    json::value s = RequestValue<M>(key);
    ApplyTextForm(s, f.text_form);
    bool needed = !key.optional;
    if constexpr (record::Record<M>) {
      needed = needed && RequiresJsonKey<M>();
    } else if constexpr (record::IsOptional<M>::value) {
      if constexpr (record::Record<typename M::value_type>) {
        needed = needed && RequiresJsonKey<typename M::value_type>();
      }
    }
    // The binder takes an explicit null for an absent optional key; a record
    // that is not optional must be an object when it is there.
    if (key.optional) s = Nullable(std::move(s));
    Describe(s, FieldDescription(f.description, f.text_form));
    properties[key.name] = std::move(s);
    if (needed) required.emplace_back(key.name);
  });
  json::object s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = std::move(required);
  json::value out = std::move(s);
  Describe(out, RecordDescription<T>());
  return out;
}

template <record::Record T>
void Schemas::Parameters(record::Source source, std::string_view in, json::array& out,
                         const std::string& prefix) {
  const bool is_path = source == record::Source::kPath;
  record::AllIndices<T>([&](auto idx) {
    constexpr const auto& f = std::get<decltype(idx)::value>(record::kFieldsOf<T>);
    using M = typename std::decay_t<decltype(f)>::Type;
    // Only text, booleans, integers and records have path or form keys.
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                  std::is_same_v<M, std::int32_t> || std::is_same_v<M, std::int64_t> ||
                  record::Record<M>) {
      const record::Key& key = f.KeyOf(source);
      if (!key.declared()) return true;
      std::string name =
          prefix.empty() ? std::string(key.name) : prefix + "." + std::string(key.name);
      if constexpr (record::Record<M>) {
        Parameters<M>(source, in, out, name);
      } else {
        // OpenAPI has every path parameter required.
        json::value s = TextValue<M>(key);
        ApplyTextForm(s, f.text_form);
        json::object param{{"name", name}, {"in", in}, {"required", is_path || !key.optional}};
        if (!f.description.empty()) {
          param["description"] = FieldDescription(f.description, f.text_form);
        }
        param["schema"] = std::move(s);
        out.push_back(std::move(param));
      }
    }
    return true;
  });
}

// `value` as indented JSON text (two spaces, one key per line), the form in
// which a document is written to a file and served.
std::string Pretty(const json::value& value);

}  // namespace qel::openapi
