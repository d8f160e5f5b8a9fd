// Record reflection: every API record is a plain struct that declares once,
// in a static constexpr Fields() table, its members with their names, JSON
// keys, binding sources and one-line descriptions. The JSON writer, the
// request binder, the log formatters and the API document are generic over
// that table, so no record has code of its own. A record may also describe
// itself in a `static constexpr std::string_view kDescription`.
//
// The tables are compile-time constants; reading them is thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel::record {

// A byte string, written as base64 text; an absent one is written null.
struct Bytes {
  std::optional<std::string> data;
  bool operator==(const Bytes&) const = default;
};

// A list that its producer may never have made (written null) or made empty
// (written []).
template <class T>
using List = std::optional<std::vector<T>>;

// A map keyed by text, written with its keys in ascending byte order; an
// absent one is written null.
template <class V>
using Map = std::optional<std::map<std::string, V>>;

// One named value of an enumeration: its text as a request carries it, the
// name a generated client gives it, and what it means.
struct EnumValue {
  std::string_view text;
  std::string_view name;
  std::string_view description;
};

// An enumeration of integer codes, declared once with its name, meaning and
// named values; a key of it binds against `texts`, the values' texts in order.
struct Enum {
  std::string_view name;
  std::string_view description;
  std::span<const EnumValue> values;
  std::span<const std::string_view> texts;
};

// The texts of `values`, in order: the `texts` of their Enum.
template <std::size_t N>
constexpr std::array<std::string_view, N> TextsOf(const EnumValue (&values)[N]) {
  std::array<std::string_view, N> texts{};
  for (std::size_t i = 0; i < N; ++i) texts[i] = values[i].text;
  return texts;
}

// Options of one binding key: `optional` lets the key be absent; a non-empty
// `options` list restricts the value's text to the listed ones, and `values`
// restricts it to an enumeration's values (and names them in the document).
struct Opt {
  bool optional = false;
  std::span<const std::string_view> options{};
  const Enum* values = nullptr;
};
inline constexpr Opt kOptional{.optional = true};

// One source's declaration of a field: the key it is read from, if any.
struct Key {
  std::string_view name;
  bool optional = false;
  std::span<const std::string_view> options{};
  const Enum* values = nullptr;

  constexpr bool declared() const { return !name.empty(); }
};

// What a text field holds, beyond being text, for the API document.
enum class TextForm {
  kText,
  // RFC 3339 in the server's zone, whole seconds, or "" when there is none.
  kTimeOrEmpty,
  // RFC 3339 in the server's zone, whole seconds; never empty.
  kTime,
  // Standard base64 of bytes.
  kBase64,
};

enum class Source { kPath, kForm, kJson };

// One row of a record's field table. `name` is the field's name as logs show
// it with %+v; the JSON key (Json) is also the key the writer uses.
template <class R, class M>
struct Field {
  using Record = R;
  using Type = M;

  M R::*member;
  std::string_view name;
  Key path{};
  Key form{};
  Key json{};
  // An embedded record writes its fields at the level of the enclosing one.
  bool embedded = false;
  // One line for the reader of the API document, and the form of a text.
  std::string_view description{};
  TextForm text_form = TextForm::kText;

  constexpr Field Path(std::string_view key, Opt o = {}) const {
    Field f = *this;
    f.path = KeyOf(key, o);
    return f;
  }
  constexpr Field Form(std::string_view key, Opt o = {}) const {
    Field f = *this;
    f.form = KeyOf(key, o);
    return f;
  }
  constexpr Field Json(std::string_view key, Opt o = {}) const {
    Field f = *this;
    f.json = KeyOf(key, o);
    return f;
  }
  // The field's description in the API document, and the form of its text.
  constexpr Field Doc(std::string_view text, TextForm form = TextForm::kText) const {
    Field f = *this;
    f.description = text;
    f.text_form = form;
    return f;
  }
  constexpr const Key& KeyOf(Source s) const {
    return s == Source::kPath ? path : s == Source::kForm ? form : json;
  }
  // The key written in JSON answers: the JSON key, else the field's name.
  constexpr std::string_view OutputKey() const { return json.declared() ? json.name : name; }

 private:
  static constexpr Key KeyOf(std::string_view key, Opt o) {
    return Key{key, o.optional, o.values != nullptr ? o.values->texts : o.options, o.values};
  }
};

// Starts a field row: `Member(&Rec::member, "Name").Json("key")`.
template <class R, class M>
constexpr Field<R, M> Member(M R::*member, std::string_view name) {
  return Field<R, M>{member, name};
}

// A member whose record's fields are written inline (an embedded record).
template <class R, class M>
constexpr Field<R, M> Embed(M R::*member, std::string_view name) {
  Field<R, M> f{member, name};
  f.embedded = true;
  return f;
}

template <class T>
concept Record = requires {
  T::Fields();
};

// The field table of T, evaluated once at compile time.
template <Record T>
inline constexpr auto kFieldsOf = T::Fields();

template <Record T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(kFieldsOf<T>)>>;

// Calls f(std::integral_constant<size_t, I>) for each field index in order,
// so that f can read the field as a constant expression; stops at the first
// call that returns false.
template <Record T, class F>
constexpr bool AllIndices(F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (f(std::integral_constant<std::size_t, I>{}) && ...);
  }
  (std::make_index_sequence<kFieldCount<T>>{});
}

// Calls f(field) for each row of T's table in declaration order.
template <Record T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, kFieldsOf<T>);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// True when binding from `source` requires some key of T, that is when T has
// a key of that source without `optional`, directly or in a required record.
template <Record T>
constexpr bool HasRequiredKey(Source source);

template <Record T>
constexpr bool HasRequiredKey(Source source) {
  bool required = false;
  ForEachField<T>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Type;
    const Key& k = f.KeyOf(source);
    if (!k.declared() || k.optional) return;
    if constexpr (Record<M>) {
      if (HasRequiredKey<M>(source)) required = true;
    } else if constexpr (IsOptional<M>::value && Record<typename M::value_type>) {
      if (HasRequiredKey<typename M::value_type>(source)) required = true;
    } else {
      required = true;
    }
  });
  return required;
}

}  // namespace qel::record
