// Configuration loading: a file in JSON, YAML or TOML (chosen by extension)
// is read into one JSON data model and then mapped onto records whose keys,
// defaults, options and ranges are declared once in a Schema.
//
// A Schema is built once (usually into a function-local static) and is
// read-only afterwards; any thread may then read files through it.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/errors/error.h"

namespace qel::conf {

// How one key is read. A key without a default and not marked optional is
// required.
struct Tag {
  // The default as it would be written in a file ("10s", "900", "true", "pro").
  std::optional<std::string> default_value;
  bool optional = false;
  // The only texts a string key may hold.
  std::vector<std::string> options;
  // Bounds of a number, as "[0:1000)", or of a duration, as "[0s:24h]";
  // either bound may be left empty.
  std::string range;
  // The value (a number or a duration) must be above zero.
  bool positive = false;

  Tag OneOf(std::vector<std::string> texts) const {
    Tag t = *this;
    t.options = std::move(texts);
    return t;
  }
  Tag InRange(std::string bounds) const {
    Tag t = *this;
    t.range = std::move(bounds);
    return t;
  }
  Tag Positive() const {
    Tag t = *this;
    t.positive = true;
    return t;
  }
};

// A required key.
inline Tag Required() { return Tag(); }
// A key that may be left out; the member keeps its initial value.
inline Tag Optional() {
  Tag t;
  t.optional = true;
  return t;
}
// A key that may be left out and then reads as `text`.
inline Tag Default(std::string text) {
  Tag t;
  t.default_value = std::move(text);
  return t;
}

namespace detail {

struct Record;

// Where a value is being read, for the error texts.
struct Site {
  const std::string& path;
  const Tag& tag;
};

using ValueReader = std::function<errors::Error(const boost::json::value&, void*, const Site&)>;
using ListReader =
    std::function<errors::Error(const boost::json::array&, void*, const std::string& path)>;

enum class Kind { kValue, kBlock, kInline, kRecordList };

struct Field {
  std::string key;
  Kind kind = Kind::kValue;
  Tag tag;
  // Gives the member inside the record the field belongs to.
  std::function<void*(void*)> member;
  ValueReader read;                      // kValue
  std::shared_ptr<const Record> nested;  // kBlock, kInline, kRecordList (element)
  ListReader read_list;                  // kRecordList
  // The member's JSON form of `tag.default_value` (kValue).
  std::function<boost::json::value(std::string_view)> default_json;
};

struct Record {
  std::vector<Field> fields;
};

// Reads `obj` (null when the block is absent) into the record at `out`.
errors::Error ReadRecord(const Record& record, const boost::json::object* obj, void* out,
                         const std::string& path, bool defaults_only);
// The first pair of keys of one level that match without regard to case.
errors::Error CheckConflicts(const Record& record);

errors::Error ReadValue(const boost::json::value& v, std::string& out, const Site& site);
errors::Error ReadValue(const boost::json::value& v, bool& out, const Site& site);
errors::Error ReadValue(const boost::json::value& v, int64_t& out, const Site& site);
errors::Error ReadValue(const boost::json::value& v, double& out, const Site& site);
errors::Error ReadValue(const boost::json::value& v, std::chrono::nanoseconds& out,
                        const Site& site);
errors::Error ReadValue(const boost::json::value& v, std::vector<std::string>& out,
                        const Site& site);
errors::Error ReadValue(const boost::json::value& v, std::map<std::string, std::string>& out,
                        const Site& site);

// Text defaults stay text; the others are read as JSON ("900", "true").
boost::json::value DefaultJson(std::string_view text, bool as_text);

}  // namespace detail

// The declared keys of record type T, in the order they are checked.
template <class T>
class Schema {
 public:
  Schema() : record_(std::make_shared<detail::Record>()) {}

  // A plain member: text, boolean, 64-bit integer, number, duration, list of
  // texts or map of texts.
  template <class V>
  Schema& Field(std::string key, V T::*member, Tag tag = Required()) {
    detail::Field f;
    f.key = std::move(key);
    f.kind = detail::Kind::kValue;
    f.tag = std::move(tag);
    f.member = Access(member);
    f.read = [](const boost::json::value& v, void* out, const detail::Site& site) {
      return detail::ReadValue(v, *static_cast<V*>(out), site);
    };
    f.default_json = [](std::string_view text) {
      constexpr bool as_text =
          std::is_same_v<V, std::string> || std::is_same_v<V, std::chrono::nanoseconds>;
      return detail::DefaultJson(text, as_text);
    };
    record_->fields.push_back(std::move(f));
    return *this;
  }

  // A member that is a record of its own, under `key`. It is required when it
  // holds a required key; otherwise an absent block gets its defaults.
  template <class V>
  Schema& Block(std::string key, V T::*member, const Schema<V>& schema, Tag tag = Required()) {
    detail::Field f;
    f.key = std::move(key);
    f.kind = detail::Kind::kBlock;
    f.tag = std::move(tag);
    f.member = Access(member);
    f.nested = schema.record();
    record_->fields.push_back(std::move(f));
    return *this;
  }

  // A member record whose keys stand at this record's own level.
  template <class V>
  Schema& Inline(V T::*member, const Schema<V>& schema) {
    detail::Field f;
    f.kind = detail::Kind::kInline;
    f.member = Access(member);
    f.nested = schema.record();
    record_->fields.push_back(std::move(f));
    return *this;
  }

  // A list of records.
  template <class V>
  Schema& List(std::string key, std::vector<V> T::*member, const Schema<V>& schema,
               Tag tag = Required()) {
    detail::Field f;
    f.key = std::move(key);
    f.kind = detail::Kind::kRecordList;
    f.tag = std::move(tag);
    f.member = Access(member);
    f.nested = schema.record();
    std::shared_ptr<const detail::Record> element = schema.record();
    f.read_list = [element](const boost::json::array& items, void* out,
                            const std::string& path) -> errors::Error {
      auto& list = *static_cast<std::vector<V>*>(out);
      list.clear();
      for (size_t i = 0; i < items.size(); ++i) {
        std::string item_path = path + "[" + std::to_string(i) + "]";
        const boost::json::object* obj = items[i].if_object();
        if (obj == nullptr) {
          return errors::Error::New("type mismatch for field \"" + item_path +
                                    "\", expect a mapping");
        }
        V item{};
        if (errors::Error e = detail::ReadRecord(*element, obj, &item, item_path, false)) return e;
        list.push_back(std::move(item));
      }
      return errors::Error();
    };
    record_->fields.push_back(std::move(f));
    return *this;
  }

  // Reads the top level of a file into `out`; fields not in the file keep
  // their defaults.
  errors::Error Read(const boost::json::value& root, T& out) const {
    if (errors::Error e = detail::CheckConflicts(*record_)) return e;
    const boost::json::object* obj = root.if_object();
    boost::json::object empty;
    if (root.is_null()) obj = &empty;
    if (obj == nullptr) {
      return errors::Error::New("type mismatch: the top level must be a mapping of keys");
    }
    return detail::ReadRecord(*record_, obj, &out, "", false);
  }

  std::shared_ptr<const detail::Record> record() const { return record_; }

 private:
  template <class V>
  static std::function<void*(void*)> Access(V T::*member) {
    return [member](void* rec) -> void* { return &(static_cast<T*>(rec)->*member); };
  }

  std::shared_ptr<detail::Record> record_;
};

// Reads a regular file of at most 16 MiB whole, without blocking on a FIFO.
// The error reads "open <path>: no such file or directory" and the like.
errors::Result<std::string> ReadText(const std::string& path);

// Reads the file at `path` into the JSON data model. The format follows the
// extension without regard to case: .json, .yaml/.yml or .toml.
errors::Result<boost::json::value> ReadFile(const std::string& path);

// Parses `text`, the contents of the file at `path`, into the JSON data
// model; the format follows the path's extension as for ReadFile.
errors::Result<boost::json::value> Parse(const std::string& text, const std::string& path);

// Loads the file at `path` into `out` through `schema`.
template <class T>
errors::Error Load(const std::string& path, T& out, const Schema<T>& schema) {
  errors::Result<boost::json::value> root = ReadFile(path);
  if (root.error) return root.error;
  return schema.Read(root.value, out);
}

// Parses a duration text: decimal numbers with units ns, us, ms, s, m, h
// ("10s", "1.5h", "1h30m"); "0" needs no unit.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Writes a duration the way ParseDuration reads it ("10s", "1m30s", "200ms").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qel::conf
