// The request binder: fills a record from an HTTP request in four steps over
// the record's field table: path parameters, then form values (query string
// and URL-encoded body), then headers (no record declares any), then the JSON
// body. A later step overwrites what an earlier one filled.
//
// Stateless; any number of requests may bind at once into their own records.
#pragma once

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/errors/error.h"
#include "framework/record/record.h"
#include "framework/text/base64.h"

namespace qel::record {

// The bytes of a JSON body read at most; the rest is ignored.
inline constexpr std::size_t kMaxJsonBody = 8 << 20;
// Nesting deeper than this fails the JSON step.
inline constexpr std::size_t kMaxJsonDepth = 64;

struct PathParam {
  std::string_view name;
  std::string_view value;
};

// What the binder reads of a request.
struct BindInput {
  std::string_view method{};
  std::span<const PathParam> path_params{};
  // The raw query string, without '?'.
  std::string_view query{};
  std::string_view content_type{};
  // The declared body length; absent when the request declares none.
  std::optional<std::uint64_t> content_length{};
  std::string_view body{};
};

// Decoded form values in the order they appear.
using FormValues = std::vector<std::pair<std::string, std::string>>;

// Appends the pairs of a URL-encoded text ("a=1&b=x+y") to `out`. Fails on a
// bad percent escape with the text `invalid URL escape "%zz"`.
errors::Error ParseForm(std::string_view encoded, FormValues& out);

// Fills `rec` from `in`; the error text says which rule failed.
template <Record T>
errors::Error Bind(const BindInput& in, T& rec);

namespace internal {

errors::Error NotSet(std::string_view key);
errors::Error RecordNotSet(std::string_view key);
errors::Error Mismatch(std::string_view key);
errors::Error NotInOptions(std::string_view value, std::span<const std::string_view> options);
std::string JoinKey(std::string_view prefix, std::string_view key);

// Parsers of a form or path text; false when the text does not parse.
bool ParseText(std::string_view text, std::string& out);
bool ParseText(std::string_view text, bool& out);
bool ParseText(std::string_view text, std::int32_t& out);
bool ParseText(std::string_view text, std::int64_t& out);

// The text a value is compared by against `options=[…]`.
std::string OptionText(const std::string& v);
std::string OptionText(bool v);
std::string OptionText(std::int64_t v);

// The member of `obj` named `key`: an exact match first, else one that
// differs only in letter case. Null when there is none.
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view key);

// The form values of a request: those of a URL-encoded body (POST, PUT and
// PATCH), then those of the query string.
errors::Error ReadForm(const BindInput& in, FormValues& out);

// The JSON body as an object: parsed when the request declares a positive
// length and a JSON content type, else an empty object.
errors::Error ReadJson(const BindInput& in, boost::json::value& out);

template <class M>
errors::Error CheckOptions(const Key& key, const M& v) {
  if (key.options.empty()) return {};
  std::string text;
  if constexpr (std::is_same_v<M, std::int32_t>) {
    text = OptionText(static_cast<std::int64_t>(v));
  } else {
    text = OptionText(v);
  }
  for (std::string_view o : key.options) {
    if (o == text) return {};
  }
  return NotInOptions(text, key.options);
}

// The values of the path or form step. Empty values count as absent, and
// only the first value of a form key counts.
struct TextValues {
  std::span<const PathParam> path{};
  const FormValues* form = nullptr;

  std::optional<std::string_view> Find(std::string_view name) const {
    if (form == nullptr) {
      for (const PathParam& p : path) {
        if (p.name == name) return p.value.empty() ? std::nullopt : std::optional(p.value);
      }
      return std::nullopt;
    }
    for (const auto& [k, v] : *form) {
      if (k == name) return v.empty() ? std::nullopt : std::optional<std::string_view>(v);
    }
    return std::nullopt;
  }
};

// Binds the fields of T that declare a key of source S (path or form). A
// record-valued field is filled from its own keys of the same source.
template <Source S, Record T>
errors::Error BindText(const TextValues& values, T& rec, const std::string& prefix) {
  errors::Error err;
  AllIndices<T>([&](auto idx) {
    constexpr const auto& f = std::get<decltype(idx)::value>(kFieldsOf<T>);
    using M = typename std::decay_t<decltype(f)>::Type;
    constexpr const Key& key = f.KeyOf(S);
    if constexpr (!key.declared()) {
      return true;
    } else if constexpr (Record<M>) {
      err = BindText<S>(values, rec.*(f.member), JoinKey(prefix, key.name));
      return !err;
    } else {
      static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                        std::is_same_v<M, std::int32_t> || std::is_same_v<M, std::int64_t>,
                    "path and form keys hold text, booleans or integers");
      std::optional<std::string_view> text = values.Find(key.name);
      if (!text) {
        if (!key.optional) err = NotSet(JoinKey(prefix, key.name));
        return !err;
      }
      M v{};
      if (!ParseText(*text, v)) {
        err = Mismatch(JoinKey(prefix, key.name));
        return false;
      }
      err = CheckOptions(key, v);
      if (err) return false;
      rec.*(f.member) = std::move(v);
      return true;
    }
  });
  return err;
}

template <Record T>
errors::Error BindJsonObject(const boost::json::object& obj, T& rec, const std::string& prefix);

// Fills `out` from the JSON value `v` of the key `key`.
template <class M>
errors::Error FromJson(const boost::json::value& v, M& out, const Key& key,
                       const std::string& name) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) return Mismatch(name);
    out.assign(v.get_string().data(), v.get_string().size());
    return CheckOptions(key, out);
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!v.is_bool()) return Mismatch(name);
    out = v.get_bool();
    return CheckOptions(key, out);
  } else if constexpr (std::is_same_v<M, std::int32_t> || std::is_same_v<M, std::int64_t>) {
    std::int64_t n = 0;
    if (v.is_int64()) {
      n = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      n = static_cast<std::int64_t>(v.get_uint64());
    } else {
      return Mismatch(name);
    }
    if (n < std::numeric_limits<M>::min() || n > std::numeric_limits<M>::max()) {
      return Mismatch(name);
    }
    out = static_cast<M>(n);
    return CheckOptions(key, n);
  } else if constexpr (std::is_same_v<M, Bytes>) {
    if (!v.is_string()) return Mismatch(name);
    text::Base64Decoded decoded =
        text::DecodeBase64(std::string_view(v.get_string().data(), v.get_string().size()));
    if (!decoded.ok()) return Mismatch(name);
    out.data = std::move(decoded.bytes);
    return {};
  } else if constexpr (IsOptional<M>::value) {
    return FromJson(v, out.emplace(), key, name);
  } else if constexpr (IsVector<M>::value) {
    if (!v.is_array()) return Mismatch(name);
    const boost::json::array& arr = v.get_array();
    out.clear();
    out.reserve(arr.size());
    for (const boost::json::value& e : arr) {
      if (errors::Error err = FromJson(e, out.emplace_back(), key, name)) return err;
    }
    return {};
  } else if constexpr (IsStringMap<M>::value) {
    if (!v.is_object()) return Mismatch(name);
    out.clear();
    for (const auto& kv : v.get_object()) {
      std::string k(kv.key().data(), kv.key().size());
      if (errors::Error err = FromJson(kv.value(), out[k], key, JoinKey(name, k))) return err;
    }
    return {};
  } else if constexpr (Record<M>) {
    if (!v.is_object()) return Mismatch(name);
    return BindJsonObject(v.get_object(), out, name);
  } else {
    static_assert(sizeof(M) == 0, "type cannot be bound from JSON");
  }
}

template <class M>
struct RecordOf {
  using type = void;
};
template <Record M>
struct RecordOf<M> {
  using type = M;
};
template <Record M>
struct RecordOf<std::optional<M>> {
  using type = M;
};

// Binds the fields of T that declare a JSON key from the members of `obj`.
// An explicit null counts as absent, except for a record without `optional`.
template <Record T>
errors::Error BindJsonObject(const boost::json::object& obj, T& rec, const std::string& prefix) {
  errors::Error err;
  AllIndices<T>([&](auto idx) {
    constexpr const auto& f = std::get<decltype(idx)::value>(kFieldsOf<T>);
    using M = typename std::decay_t<decltype(f)>::Type;
    constexpr const Key& key = f.json;
    if constexpr (!key.declared()) {
      return true;
    } else {
      const boost::json::value* v = FindMember(obj, key.name);
      if (v == nullptr || v->is_null()) {
        if constexpr (key.optional) {
          return true;
        } else if constexpr (!std::is_void_v<typename RecordOf<M>::type>) {
          // A record may be left out, but an explicit null is not a record.
          if (v != nullptr) {
            err = Mismatch(JoinKey(prefix, key.name));
            return false;
          }
          // A record without required keys of its own may be left out.
          if constexpr (HasRequiredKey<typename RecordOf<M>::type>(Source::kJson)) {
            err = RecordNotSet(JoinKey(prefix, key.name));
          }
          return !err;
        } else {
          err = NotSet(JoinKey(prefix, key.name));
          return false;
        }
      }
      M value{};
      err = FromJson(*v, value, key, JoinKey(prefix, key.name));
      if (err) return false;
      rec.*(f.member) = std::move(value);
      return true;
    }
  });
  return err;
}

}  // namespace internal

template <Record T>
errors::Error Bind(const BindInput& in, T& rec) {
  static const std::string kTop;
  if (errors::Error err = internal::BindText<Source::kPath>({.path = in.path_params}, rec, kTop)) {
    return err;
  }
  FormValues form;
  if (errors::Error err = internal::ReadForm(in, form)) return err;
  if (errors::Error err = internal::BindText<Source::kForm>({.form = &form}, rec, kTop)) {
    return err;
  }
  boost::json::value body;
  if (errors::Error err = internal::ReadJson(in, body)) return err;
  return internal::BindJsonObject(body.get_object(), rec, kTop);
}

}  // namespace qel::record
