// In-memory joins of backend answers: a hash index of one answer's records by
// id, and a walk over a page that keeps its order and leaves out the rows
// whose partners the index lacks. The list views join a page of contracts or
// nodes with the records they name through these two pieces.
//
// Pure functions over caller-owned data; safe from any thread. An index
// points into the range it was built from, which must outlive it.
#pragma once

#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qel::slices {

// Records of type T looked up by a text id; values point into the indexed
// range.
template <class T>
using Index = std::unordered_map<std::string_view, const T*>;

// Indexes `in` by `key_of(project(e))`: each key maps to the projected
// record, and a later record with the same key replaces the earlier one.
// `project` picks the record out of an element (for a map, its value);
// `key_of` answers a reference into the record (as a message's id() does).
template <class In, class KeyOf, class Project = std::identity>
auto IndexBy(const In& in, KeyOf key_of, Project project = {}) {
  using T = std::remove_cvref_t<std::invoke_result_t<Project&, decltype(*std::begin(in))>>;
  using Key = std::invoke_result_t<KeyOf&, const T&>;
  static_assert(std::is_reference_v<Key> || std::is_same_v<std::decay_t<Key>, std::string_view>,
                "key_of must return a reference into the record, not a temporary");
  Index<T> index;
  index.reserve(std::size(in));
  for (const auto& e : in) {
    const T& record = project(e);
    index.insert_or_assign(std::string_view(key_of(record)), &record);
  }
  return index;
}

// The record under `key`, or nullptr.
template <class T>
const T* Lookup(const Index<T>& index, std::string_view key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

// Walks `page` in order and appends what `row_of` makes of each element;
// an element for which `row_of` answers std::nullopt is left out (`row_of`
// says why in its own log line).
template <class Page, class RowOf, class Row>
void JoinInOrder(const Page& page, RowOf row_of, std::vector<Row>& out) {
  out.reserve(out.size() + std::size(page));
  for (const auto& e : page) {
    std::optional<Row> row = row_of(e);
    if (row) out.push_back(std::move(*row));
  }
}

// The ids of `ids` in order of first appearance, each once. The views point
// into `ids`' texts, which must outlive the answer.
template <class Ids>
std::vector<std::string_view> FirstOccurrences(const Ids& ids) {
  std::vector<std::string_view> out;
  out.reserve(std::size(ids));
  std::unordered_set<std::string_view> seen;
  seen.reserve(std::size(ids));
  for (const auto& id : ids) {
    if (seen.insert(std::string_view(id)).second) out.push_back(std::string_view(id));
  }
  return out;
}

}  // namespace qel::slices
