// Views: a record written straight from the object it would be made from (a
// backend message, or a join of several), without making the record. The
// record's field table still says which keys are written and in what order;
// a view says, for each of those fields in the same order, how its value is
// read from the source:
//
//   inline constexpr auto kMetaView = record::ViewOf<Meta, pb::Meta>(
//       record::Read(&Meta::address, [](const pb::Meta& m) -> std::string_view {
//         return m.address();
//       }),
//       ...);
//
// A reader answers a value that writes as the field's type: text for a
// string, the same arithmetic type, From<kView> for a record (a null source
// for an absent one), ListFrom for a list, MapFrom for a map keyed by text.
// The writer checks at compile time that a view names its record's fields in
// order and that each value writes as its field would. Make builds the
// record itself from the same readers, so a converter and a view cannot
// disagree on a value.
//
// Views are compile-time constants; the wrappers point into their sources
// and live as long as the answer being written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/record/json.h"
#include "framework/record/record.h"

namespace qel::record {

// One row of a view: the record's member and the reader of its value.
template <class R, class M, class F>
struct Reader {
  M R::*member;
  F read;
};

template <class R, class M, class F>
constexpr Reader<R, M, F> Read(M R::*member, F read) {
  return {member, read};
}

template <Record R, class S, class... Readers>
struct View {
  using Record = R;
  using Source = S;
  std::tuple<Readers...> readers;
};

// The view of record R over source S; its readers name R's fields in order.
template <Record R, class S, class... Readers>
constexpr View<R, S, Readers...> ViewOf(Readers... readers) {
  return View<R, S, Readers...>{std::tuple<Readers...>{readers...}};
}

template <const auto& kView>
using ViewType = std::decay_t<decltype(kView)>;

// The source `source` written as kView's record; null is written null.
template <const auto& kView>
struct From {
  using Source = typename ViewType<kView>::Source;
  static constexpr const auto& kViewRef = kView;
  const Source* source = nullptr;

  void AppendJsonTo(std::string& out) const;
};

// The elements of a range (a vector, a protobuf repeated field) written as a
// list, each as `Elem` made from it: a From<kView> for records (made from a
// pointer to the element), or a text type for strings. An empty range is
// written null when `empty_is_null`, else [].
template <class Elem, class Range>
struct ListFrom {
  const Range* range = nullptr;
  bool empty_is_null = false;

  void AppendJsonTo(std::string& out) const;
};

template <class Elem, class Range>
ListFrom<Elem, Range> ListOf(const Range& range, bool empty_is_null) {
  return {&range, empty_is_null};
}

// A map keyed by text (a protobuf map) written with its keys in ascending
// byte order, each value as `Elem` made from a pointer to it.
template <class Elem, class Map>
struct MapFrom {
  const Map* map = nullptr;

  void AppendJsonTo(std::string& out) const;
};

template <class Elem, class Map>
MapFrom<Elem, Map> MapOf(const Map& map) {
  return {&map};
}

// An answer that owns its source and is written as kView's record: what an
// operation that writes from the backend's messages returns. The source is
// held on the heap, so the answer moves without moving it and pointers into
// it (a join's rows) stay valid.
template <const auto& kView>
struct Owned {
  using Record = typename ViewType<kView>::Record;
  using Source = typename ViewType<kView>::Source;
  std::unique_ptr<const Source> source;

  void AppendJsonTo(std::string& out) const { From<kView>{source.get()}.AppendJsonTo(out); }
};

template <const auto& kView>
Owned<kView> Own(typename ViewType<kView>::Source source) {
  return {std::make_unique<const typename ViewType<kView>::Source>(std::move(source))};
}

// The record an answer type stands for: T itself, or an Owned answer's record.
template <class T>
struct RecordOfT {
  using type = T;
};
template <const auto& kView>
struct RecordOfT<Owned<kView>> {
  using type = typename Owned<kView>::Record;
};
template <class T>
using RecordOf = typename RecordOfT<T>::type;

namespace internal {

template <class T>
struct IsFrom : std::false_type {};
template <const auto& kView>
struct IsFrom<From<kView>> : std::true_type {};

template <class T>
struct IsListFrom : std::false_type {};
template <class Elem, class Range>
struct IsListFrom<ListFrom<Elem, Range>> : std::true_type {
  using Element = Elem;
};

template <class T>
struct IsMapFrom : std::false_type {};
template <class Elem, class Map>
struct IsMapFrom<MapFrom<Elem, Map>> : std::true_type {
  using Element = Elem;
};

// The element wrapper made from one element of a range or map value.
template <class Elem, class E>
Elem ElementOf(const E& e) {
  if constexpr (IsFrom<Elem>::value) {
    return Elem{&e};
  } else {
    return Elem(e);
  }
}

// Whether a reader's value V is written as a member of type M would be.
template <class V, class M>
constexpr bool WritesAs() {
  if constexpr (IsOptional<M>::value) {
    // Absence is the wrapper's own: a null source, an empty list.
    return WritesAs<V, typename M::value_type>();
  } else if constexpr (std::is_same_v<M, std::string>) {
    return std::is_convertible_v<const V&, std::string_view> && !IsFrom<V>::value;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return std::is_same_v<V, M>;
  } else if constexpr (Record<M>) {
    if constexpr (IsFrom<V>::value) {
      return std::is_same_v<typename ViewType<V::kViewRef>::Record, M>;
    } else {
      return false;
    }
  } else if constexpr (IsVector<M>::value) {
    if constexpr (IsListFrom<V>::value) {
      return WritesAs<typename IsListFrom<V>::Element, typename M::value_type>();
    } else {
      return false;
    }
  } else if constexpr (IsStringMap<M>::value) {
    if constexpr (IsMapFrom<V>::value) {
      return WritesAs<typename IsMapFrom<V>::Element, typename M::mapped_type>();
    } else {
      return false;
    }
  } else {
    return false;
  }
}

// Whether kView names the fields of its record, in order, none embedded, and
// every reader's value writes as its field.
template <const auto& kView>
consteval bool Matches() {
  using V = ViewType<kView>;
  using R = typename V::Record;
  using S = typename V::Source;
  constexpr std::size_t n = std::tuple_size_v<decltype(kView.readers)>;
  if constexpr (n != kFieldCount<R>) {
    return false;
  } else {
    return AllIndices<R>([](auto i) {
      constexpr std::size_t I = decltype(i)::value;
      constexpr auto& field = std::get<I>(kFieldsOf<R>);
      constexpr auto& reader = std::get<I>(kView.readers);
      using Field = std::decay_t<decltype(field)>;
      using M = typename Field::Type;
      if constexpr (!std::is_same_v<decltype(reader.member), M R::*>) {
        return false;
      } else {
        using Value = std::decay_t<std::invoke_result_t<decltype(reader.read), const S&>>;
        return field.member == reader.member && !field.embedded && WritesAs<Value, M>();
      }
    });
  }
}

// Whether a reader's value stands for an absent member.
template <class V>
bool Absent(const V& v) {
  if constexpr (IsFrom<V>::value) {
    return v.source == nullptr;
  } else if constexpr (IsListFrom<V>::value) {
    return v.empty_is_null && std::empty(*v.range);
  } else {
    return false;
  }
}

// Refuses, at compile time, a view that does not match its record.
template <const auto& kView>
constexpr void CheckView() {
  static_assert(Matches<kView>(),
                "a view must name its record's fields in order, each with a value that "
                "writes as the field's type");
}

}  // namespace internal

// The record of kView made from `source`.
template <const auto& kView>
typename ViewType<kView>::Record Make(const typename ViewType<kView>::Source& source);

namespace internal {

// The member value of type M made from a reader's value `v`.
template <class M, class V>
M MemberOf(const V& v) {
  if constexpr (IsOptional<M>::value) {
    if (Absent(v)) return std::nullopt;
    return MemberOf<typename M::value_type>(v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v;
  } else if constexpr (Record<M>) {
    return Make<V::kViewRef>(*v.source);
  } else if constexpr (IsVector<M>::value) {
    using Elem = typename IsListFrom<V>::Element;
    M out;
    out.reserve(std::size(*v.range));
    for (const auto& e : *v.range) {
      out.push_back(MemberOf<typename M::value_type>(ElementOf<Elem>(e)));
    }
    return out;
  } else {
    static_assert(IsStringMap<M>::value);
    using Elem = typename IsMapFrom<V>::Element;
    M out;
    for (const auto& [k, e] : *v.map) {
      out.emplace(std::string(k), MemberOf<typename M::mapped_type>(ElementOf<Elem>(e)));
    }
    return out;
  }
}

}  // namespace internal

template <const auto& kView>
typename ViewType<kView>::Record Make(const typename ViewType<kView>::Source& source) {
  internal::CheckView<kView>();
  typename ViewType<kView>::Record rec{};
  std::apply(
      [&](const auto&... reader) {
        ((rec.*(reader.member) =
              internal::MemberOf<std::remove_reference_t<decltype(rec.*(reader.member))>>(
                  reader.read(source))),
         ...);
      },
      kView.readers);
  return rec;
}

template <const auto& kView>
void From<kView>::AppendJsonTo(std::string& out) const {
  using R = typename ViewType<kView>::Record;
  internal::CheckView<kView>();
  if (source == nullptr) {
    out.append(internal::kNull);
    return;
  }
  out.push_back('{');
  bool first = true;
  AllIndices<R>([&](auto i) {
    constexpr std::size_t I = decltype(i)::value;
    internal::AppendFieldKey(out, std::get<I>(kFieldsOf<R>).OutputKey(), first);
    AppendJson(out, std::get<I>(kView.readers).read(*source));
    return true;
  });
  out.push_back('}');
}

template <class Elem, class Range>
void ListFrom<Elem, Range>::AppendJsonTo(std::string& out) const {
  if (internal::Absent(*this)) {
    out.append(internal::kNull);
    return;
  }
  internal::AppendArray(out, *range,
                        [&](const auto& e) { AppendJson(out, internal::ElementOf<Elem>(e)); });
}

template <class Elem, class Map>
void MapFrom<Elem, Map>::AppendJsonTo(std::string& out) const {
  // Hash maps keep no order; the answer's keys go in byte order.
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map->size());
  for (const auto& entry : *map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  internal::AppendObject(
      out, entries, [](const auto* entry) -> std::string_view { return entry->first; },
      [&](const auto* entry) { AppendJson(out, internal::ElementOf<Elem>(entry->second)); });
}

}  // namespace qel::record
