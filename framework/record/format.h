// Log text of records and backend messages: `{}` writes a record's field
// values in braces, space-separated (the %v form), and `{:+}` writes each
// value after its field name (the %+v form, "{Name:value ...}"). A backend
// message is written in its compact protobuf text form.
//
// Stateless; safe from any thread.
#pragma once

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>

#include "framework/record/record.h"

namespace qel::record {

// Appends the log text of `value`; `names` selects the %+v form.
template <class T>
void AppendText(std::string& out, const T& value, bool names) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.append(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    // format_int rather than format_to: format_to would instantiate fmt's
    // whole formatting engine in every file that logs a record.
    const fmt::format_int digits(value);
    out.append(digits.data(), digits.size());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Bytes print as their decimal values, as any list of numbers would.
    out.push_back('[');
    if (value.data) {
      bool first = true;
      for (unsigned char c : *value.data) {
        if (!first) out.push_back(' ');
        first = false;
        const fmt::format_int digits(c);
        out.append(digits.data(), digits.size());
      }
    }
    out.push_back(']');
  } else if constexpr (IsOptional<T>::value) {
    using V = typename T::value_type;
    if (value) {
      AppendText(out, *value, names);
    } else if constexpr (IsVector<V>::value) {
      out.append("[]");
    } else if constexpr (IsStringMap<V>::value) {
      out.append("map[]");
    } else {
      out.append("<nil>");
    }
  } else if constexpr (std::is_pointer_v<T>) {
    if (value) {
      AppendText(out, *value, names);
    } else {
      out.append("<nil>");
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : value) {
      if (!first) out.push_back(' ');
      first = false;
      AppendText(out, e, names);
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    out.append("map[");
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(k);
      out.push_back(':');
      AppendText(out, v, names);
    }
    out.push_back(']');
  } else if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
    out.append(value.ShortDebugString());
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    ForEachField<T>([&](const auto& f) {
      if (!first) out.push_back(' ');
      first = false;
      if (names) {
        out.append(f.name);
        out.push_back(':');
      }
      AppendText(out, value.*(f.member), names);
    });
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no log text");
  }
}

}  // namespace qel::record

// `{}` is the %v form of a record, `{:+}` the %+v form.
template <qel::record::Record T>
struct fmt::formatter<T> {
  bool names = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      names = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid record format");
    return it;
  }

  template <class FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    std::string text;
    qel::record::AppendText(text, value, names);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

// A backend message in its compact text form; it takes no format specs.
template <class T>
requires std::is_base_of_v<google::protobuf::Message, T>
struct fmt::formatter<T> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid message format");
    return it;
  }

  template <class FormatContext>
  auto format(const T& msg, FormatContext& ctx) const {
    const std::string text = msg.ShortDebugString();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
