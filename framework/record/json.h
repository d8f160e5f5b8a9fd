// The JSON writer of every API answer: compact output, fields in declaration
// order, absent records/lists/maps as null, map keys in byte order, bytes as
// base64, and HTML-safe string escapes ("<", ">", "&" as \u003c \u003e \u0026).
//
// Stateless; any number of threads may write at once into their own strings.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/record/record.h"
#include "framework/text/base64.h"
#include "framework/text/quote.h"

namespace qel::record {

template <class T>
void AppendJson(std::string& out, const T& value);

namespace internal {

// The writer's fixed texts, with their lengths known where they are appended
// (an append of a plain char pointer measures it each time once the compiler
// leaves that append out of line).
inline constexpr std::string_view kNull = "null";
inline constexpr std::string_view kKeyEnd = "\":";

// The separator before a member (none before the first) and the quoted
// `key` with its colon; field keys are the record's own and need no escaping.
inline void AppendFieldKey(std::string& out, std::string_view key, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append(kKeyEnd);
}

// A JSON array of the elements of `range`, each written by `write(element)`.
template <class Range, class Write>
void AppendArray(std::string& out, const Range& range, Write write) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : range) {
    if (!first) out.push_back(',');
    first = false;
    write(e);
  }
  out.push_back(']');
}

// A JSON object of the entries of `entries` in their order: each entry's key
// is `key(entry)`, escaped, and its value is written by `write(entry)`.
template <class Entries, class Key, class Write>
void AppendObject(std::string& out, const Entries& entries, Key key, Write write) {
  out.push_back('{');
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out.push_back(',');
    first = false;
    text::AppendJsonString(out, key(e));
    out.push_back(':');
    write(e);
  }
  out.push_back('}');
}

template <Record T>
void AppendFields(std::string& out, const T& rec, bool& first) {
  ForEachField<T>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Type;
    if constexpr (Record<M>) {
      if (f.embedded) {
        AppendFields(out, rec.*(f.member), first);
        return;
      }
    }
    AppendFieldKey(out, f.OutputKey(), first);
    AppendJson(out, rec.*(f.member));
  });
}

}  // namespace internal

template <class T>
void AppendJson(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    text::AppendJsonString(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? std::string_view("true") : std::string_view("false"));
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!value.data) {
      out.append(internal::kNull);
    } else {
      out.push_back('"');
      text::AppendBase64(out, *value.data);
      out.push_back('"');
    }
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    // The data of an answer that has no record type at all.
    out.append(internal::kNull);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      AppendJson(out, *value);
    } else {
      out.append(internal::kNull);
    }
  } else if constexpr (std::is_pointer_v<T>) {
    if (value) {
      AppendJson(out, *value);
    } else {
      out.append(internal::kNull);
    }
  } else if constexpr (IsVector<T>::value) {
    internal::AppendArray(out, value, [&](const auto& e) { AppendJson(out, e); });
  } else if constexpr (IsStringMap<T>::value) {
    // std::map orders its keys bytewise.
    internal::AppendObject(
        out, value, [](const auto& kv) -> const auto& { return kv.first; },
        [&](const auto& kv) { AppendJson(out, kv.second); });
  } else if constexpr (requires { value.AppendJsonTo(out); }) {
    // A type that writes itself: the views of view.h.
    value.AppendJsonTo(out);
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    internal::AppendFields(out, value, first);
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// The compact JSON text of `value`.
template <class T>
std::string ToJson(const T& value) {
  std::string out;
  out.reserve(256);
  AppendJson(out, value);
  return out;
}

}  // namespace qel::record
