/*
 * Turns a JSON, YAML or TOML text into one JSON value, fills typed records from it by their
 * declared field rules, and converts duration texts both ways. ReadFile chooses the format by the
 * file extension, takes the bytes from ReadText and hands them to Parse. ReadRecord then indexes
 * one object's keys without regard to case, and ReadFields walks the declared fields against that
 * index, going back into ReadRecord for nested blocks. Errors travel as return values, and the
 * first one ends the read. CheckConflicts looks at the declarations alone, so it needs no
 * configuration value.
 */
#include "framework/conf/conf.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "framework/text/ascii.h"
#include "framework/text/quote.h"

namespace qel::conf {

using text::Quote;

using errors::Error;
namespace json = boost::json;

namespace {

// A configuration file is small; anything bigger is a mistake (or a device).
constexpr size_t kMaxFileBytes = 16 << 20;
// Deeper nesting than any real configuration; bounds the recursion.
constexpr int kMaxDepth = 64;

// A top-level key has no leading dot: "" and "lang" give "lang", while "DevServer" and "Enabled"
// give "DevServer.Enabled".
std::string JoinPath(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

Error Mismatch(const std::string& path, std::string_view expect) {
  return Error::New(fmt::format("type mismatch for field {}, expect {}", Quote(path), expect));
}

// ---- Reading files into the JSON data model ----

enum class Format { kJson, kYaml, kToml };

// Only the extension counts, in any case: "A.YML" is YAML, and a path without an extension has no
// format.
std::optional<Format> FormatOf(const std::string& path) {
  std::string ext = text::AsciiLower(std::filesystem::path(path).extension().string());
  if (ext == ".json") return Format::kJson;
  if (ext == ".yaml" || ext == ".yml") return Format::kYaml;
  if (ext == ".toml") return Format::kToml;
  return std::nullopt;
}

// Only the first letter is lowered, so that the system's text reads on after a colon, as in "open
// x: no such file or directory".
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = qel::text::AsciiLower(text[0]);
  return text;
}

}  // namespace

// The type check uses fstat on the open descriptor, not the path, so the file that was checked is
// the one that is read even if the path is replaced meanwhile.
errors::Result<std::string> ReadText(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the start; only regular files pass.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {{}, Error::New(fmt::format("open {}: {}", path, ErrnoText(errno)))};
  // Closes the descriptor on every return below. The returned error is built before the destructor
  // runs, so close cannot change the errno being reported.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return {{}, Error::New(fmt::format("stat {}: {}", path, ErrnoText(errno)))};
  }
  // Tested before the general check, which would also refuse a directory but with the less helpful
  // "not a regular file".
  if (S_ISDIR(st.st_mode)) return {{}, Error::New(fmt::format("read {}: is a directory", path))};
  if (!S_ISREG(st.st_mode)) {
    return {{}, Error::New(fmt::format("read {}: not a regular file", path))};
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by reading again.
      if (errno == EINTR) continue;
      return {{}, Error::New(fmt::format("read {}: {}", path, ErrnoText(errno)))};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked on the bytes really read rather than on st_size, so a file that grows during the
    // read is bounded too. Exactly 16777216 bytes still pass.
    if (text.size() > kMaxFileBytes) {
      return {{}, Error::New(fmt::format("read {}: larger than {} bytes", path, kMaxFileBytes))};
    }
  }
  return {std::move(text), Error()};
}

namespace {

// The stream parser is used because it tells how many characters it consumed, which is what the
// line number in the error is worked out from.
errors::Result<json::value> ParseJson(std::string_view text) {
  json::stream_parser parser;
  boost::system::error_code ec;
  size_t used = parser.write_some(text.data(), text.size(), ec);
  // A text that merely stops early, such as {"a":1 without its closing brace, is no error for
  // write_some; finish is what refuses it.
  if (!ec) parser.finish(ec);
  if (!ec) return {parser.release(), Error()};
  size_t line = 1 + std::count(text.begin(), text.begin() + std::min(used, text.size()), '\n');
  return {{}, Error::New(fmt::format("json: {} at line {}", ec.message(), line))};
}

// YAML 1.2 core schema resolution of a plain (unquoted) scalar.
json::value ResolvePlainScalar(const std::string& s) {
  // The empty text must leave here, because body[0] is read below without a check.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // False for an empty text, so a lone "+" or "-", whose body is empty, is not taken for an
  // integer and ends as text.
  auto all_of = [](std::string_view t, auto pred) {
    return !t.empty() && std::all_of(t.begin(), t.end(),
                                     [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
  // Tries int64 first and uint64 for larger positive values. With nullopt the caller goes on to
  // the later rules, so a decimal integer too big for 64 bits ends as a double. `negative` is
  // captured by reference and read at the time of the call.
  auto parse_int = [&](std::string_view digits, int base) -> std::optional<json::value> {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    if (negative) {
      // The negative side reaches one further than the positive: for -9223372036854775808, u is
      // 2^63, and 0 - u in unsigned arithmetic converts to the smallest int64 without signed
      // overflow.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
      return json::value(static_cast<int64_t>(0 - u));
    }
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return json::value(static_cast<int64_t>(u));
    }
    return json::value(u);
  };
  // Leading zeros do not mean octal: 010 is ten.
  if (all_of(body, ::isdigit)) {
    if (auto v = parse_int(body, 10)) return *v;
  }
  // Looks at s, not body, so the prefixed forms take no sign: 0x1F is 31 and 0o17 is 15, but -0x10
  // stays text.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    std::string_view digits = std::string_view(s).substr(2);
    negative = false;
    if (auto v = parse_int(digits, s[1] == 'x' ? 16 : 8)) return *v;
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  // The shape is checked by hand before from_chars sees it, since from_chars also accepts words
  // such as "inf" and "nan", which must stay text here. The digit counts let "1." and ".5" through
  // and keep "." and "1e" as text.
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  bool number = int_digits > 0 || frac_digits > 0;
  if (number && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    number = exp_digits > 0;
  }
  if (number && i == body.size()) {
    double d = 0;
    // from_chars takes a leading minus but not a plus, so the plus is skipped. A value outside the
    // range of double, such as 1e999, fails here and stays text.
    auto [p, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
    if (ec == std::errc() && p == s.data() + s.size()) return d;
  }
  return json::string(s);
}

// Converts depth first; an error from any level is returned unchanged through all the callers. The
// root has depth 0, so a node at depth 64 is accepted and one at 65 refused.
errors::Result<json::value> YamlToJson(const YAML::Node& node, int depth) {
  if (depth > kMaxDepth) return {{}, Error::New("yaml: nesting is too deep")};
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return {nullptr, Error()};
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // "!" marks a quoted scalar, which is always text.
      if (tag == "!" || tag == "tag:yaml.org,2002:str")
        return {json::string(node.Scalar()), Error()};
      return {ResolvePlainScalar(node.Scalar()), Error()};
    }
    case YAML::NodeType::Sequence: {
      json::array arr;
      for (const YAML::Node& item : node) {
        auto v = YamlToJson(item, depth + 1);
        if (v.error) return v;
        arr.push_back(std::move(v.value));
      }
      return {std::move(arr), Error()};
    }
    case YAML::NodeType::Map: {
      json::object obj;
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) {
          return {{},
                  Error::New(fmt::format("yaml: line {}: a mapping key must be a plain value",
                                         kv.first.Mark().line + 1))};
        }
        auto v = YamlToJson(kv.second, depth + 1);
        if (v.error) return v;
        // The key is the scalar's raw text, without the resolution values get: the key 1 becomes
        // "1" and true becomes "true". Keys that differ only in case both stay; ReadRecord refuses
        // them later.
        obj[kv.first.Scalar()] = std::move(v.value);
      }
      return {std::move(obj), Error()};
    }
  }
  return {nullptr, Error()};
}

// yaml-cpp reports errors by throwing, and they become returned errors here. Its marks count from
// 0, hence the + 1. Its own exception type must be caught first, because it also derives from
// std::exception.
errors::Result<json::value> ParseYaml(const std::string& text) {
  try {
    return YamlToJson(YAML::Load(text), 0);
  } catch (const YAML::Exception& e) {
    return {{},
            Error::New(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1,
                                   e.mark.column + 1, e.msg))};
  } catch (const std::exception& e) {
    return {{}, Error::New(fmt::format("yaml: {}", e.what()))};
  }
}

// The TOML date and time types get their text from their stream output operators.
template <class Node>
std::string Streamed(const Node& n) {
  std::ostringstream out;
  out << n;
  return out.str();
}

// TOML scalars already carry their type, so nothing is guessed from the text as it is for YAML.
// Each as_... call gives null unless the node is of that kind, so one branch applies. JSON has no
// dates or times, so these become text.
json::value TomlToJson(const toml::node& node) {
  if (const toml::table* t = node.as_table()) {
    json::object obj;
    for (const auto& [key, value] : *t) obj[std::string(key.str())] = TomlToJson(value);
    return obj;
  }
  if (const toml::array* a = node.as_array()) {
    json::array arr;
    for (const toml::node& item : *a) arr.push_back(TomlToJson(item));
    return arr;
  }
  if (const auto* s = node.as_string()) return json::string(s->get());
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* d = node.as_floating_point()) return d->get();
  if (const auto* b = node.as_boolean()) return b->get();
  if (const auto* v = node.as_date()) return json::string(Streamed(v->get()));
  if (const auto* v = node.as_time()) return json::string(Streamed(v->get()));
  if (const auto* v = node.as_date_time()) return json::string(Streamed(v->get()));
  return nullptr;
}

errors::Result<json::value> ParseToml(const std::string& text, const std::string& path) {
  try {
    toml::table table = toml::parse(text, path);
    return {TomlToJson(table), Error()};
  } catch (const toml::parse_error& e) {
    // Unlike the YAML marks, these positions already count from 1.
    return {{},
            Error::New(fmt::format("toml: line {}, column {}: {}", e.source().begin.line,
                                   e.source().begin.column, e.description()))};
  } catch (const std::exception& e) {
    return {{}, Error::New(fmt::format("toml: {}", e.what()))};
  }
}

// ---- Reading the JSON data model into records ----

std::string FormatOptions(const std::vector<std::string>& options) {
  return fmt::format("[{}]", fmt::join(options, " "));
}

// An unset bound leaves that side unlimited; an open bound excludes its own value.
struct Range {
  std::optional<double> min, max;
  bool min_open = false, max_open = false;
};

// Bounds are numbers, or duration texts ("[0s:24h]") for a duration key,
// held as nanoseconds.
std::optional<Range> ParseRange(std::string_view text, bool durations) {
  // The shortest range is "[:]", with both sides unlimited.
  if (text.size() < 3) return std::nullopt;
  Range r;
  if (text.front() != '[' && text.front() != '(') return std::nullopt;
  if (text.back() != ']' && text.back() != ')') return std::nullopt;
  // The two brackets are independent: "[1:10)" includes 1 and excludes 10.
  r.min_open = text.front() == '(';
  r.max_open = text.back() == ')';
  std::string_view inner = text.substr(1, text.size() - 2);
  size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // An empty side succeeds and leaves the bound unset. Otherwise the whole side must parse, so
  // "[1:2:3]" fails on "2:3". For durations, "[0s:24h]" gives 0 and 86400000000000.
  auto bound = [durations](std::string_view b, std::optional<double>& out) {
    if (b.empty()) return true;
    if (durations) {
      errors::Result<std::chrono::nanoseconds> d = ParseDuration(b);
      if (d.error) return false;
      out = static_cast<double>(d.value.count());
      return true;
    }
    double d = 0;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), d);
    if (ec != std::errc() || p != b.data() + b.size()) return false;
    out = d;
    return true;
  };
  if (!bound(inner.substr(0, colon), r.min) || !bound(inner.substr(colon + 1), r.max)) {
    return std::nullopt;
  }
  return r;
}

// `shown` is the value as the message prints it, while d is what gets compared; for durations d is
// in nanoseconds and the range is parsed as duration texts. A malformed range in the declaration
// comes out as an error only when a value for that field is checked.
Error CheckNumber(double d, std::string_view shown, const detail::Site& site,
                  bool duration = false) {
  // Written as !(d > 0) rather than d <= 0 so that NaN is refused as well.
  if (site.tag.positive && !(d > 0)) {
    return Error::New(
        fmt::format("error: value \"{}\" of field {} must be positive", shown, Quote(site.path)));
  }
  if (site.tag.range.empty()) return Error();
  std::optional<Range> r = ParseRange(site.tag.range, duration);
  if (!r) {
    return Error::New(
        fmt::format("bad range \"{}\" declared for field {}", site.tag.range, Quote(site.path)));
  }
  // With "(0:5]", 0 is below because 0 <= 0 holds, and 5 passes because 5 > 5 does not. NaN makes
  // every comparison false, so it needs the test of its own below.
  bool below = r->min && (r->min_open ? d <= *r->min : d < *r->min);
  bool above = r->max && (r->max_open ? d >= *r->max : d > *r->max);
  if (below || above || std::isnan(d)) {
    return Error::New(fmt::format("error: value \"{}\" of field {} is not in range \"{}\"", shown,
                                  Quote(site.path), site.tag.range));
  }
  return Error();
}

// Marks the keys of one level, walking into anonymous records.
Error CollectKeys(const detail::Record& record, std::unordered_set<std::string>& seen) {
  for (const detail::Field& f : record.fields) {
    if (f.kind == detail::Kind::kInline) {
      // An anonymous record's keys stand on the same level as its parent's, so both go into one
      // set. A block adds just its own key here.
      if (Error e = CollectKeys(*f.nested, seen)) return e;
      continue;
    }
    // Lowered because ReadFields looks keys up that way: fields "Port" and "port" would otherwise
    // both read the same value.
    if (!seen.insert(text::AsciiLower(f.key)).second) {
      return Error::New(fmt::format("conflict key {}, pay attention to anonymous fields",
                                    text::AsciiLower(f.key)));
    }
  }
  return Error();
}

// Tells whether leaving the whole record out would leave a mandatory field without a value. An
// optional block ends the search on its branch, since its inner requirements count only once the
// block is present.
bool HasRequired(const detail::Record& record) {
  for (const detail::Field& f : record.fields) {
    switch (f.kind) {
      case detail::Kind::kInline:
        if (HasRequired(*f.nested)) return true;
        break;
      case detail::Kind::kBlock:
        if (!f.tag.optional && HasRequired(*f.nested)) return true;
        break;
      case detail::Kind::kValue:
      case detail::Kind::kRecordList:
        if (!f.tag.optional && !f.tag.default_value) return true;
        break;
    }
  }
  return false;
}

using KeyIndex = std::unordered_map<std::string, const json::value*>;

// Fills the fields in declaration order and stops at the first error, so `out` may then be partly
// written. `defaults_only` means that the enclosing block is absent: defaults are still applied,
// but missing mandatory fields are not reported.
Error ReadFields(const detail::Record& record, const KeyIndex& index, void* out,
                 const std::string& path, bool defaults_only) {
  for (const detail::Field& f : record.fields) {
    void* member = f.member(out);
    if (f.kind == detail::Kind::kInline) {
      // Same index and same path, because the anonymous record's keys are written directly in the
      // parent's mapping.
      if (Error e = ReadFields(*f.nested, index, member, path, defaults_only)) return e;
      continue;
    }
    std::string field_path = JoinPath(path, f.key);
    auto it = index.find(text::AsciiLower(f.key));
    // An explicit null counts as missing: a YAML line "Port:" with nothing behind it gets the
    // default or the "is not set" error.
    const json::value* v = it == index.end() || it->second->is_null() ? nullptr : it->second;
    if (v == nullptr) {
      switch (f.kind) {
        case detail::Kind::kValue:
        case detail::Kind::kRecordList:
          // The default takes the same reader as a configured value, so options and ranges apply
          // to it too. A field that is optional and has no default keeps whatever the record
          // already held.
          if (f.tag.default_value && f.kind == detail::Kind::kValue) {
            json::value def = f.default_json(*f.tag.default_value);
            if (Error e = f.read(def, member, detail::Site{field_path, f.tag})) {
              return Error::Wrap("bad default of field " + Quote(field_path) + ": " + e.Text(), e);
            }
          } else if (!f.tag.optional && !f.tag.default_value && !defaults_only) {
            return Error::New(fmt::format("field {} is not set", Quote(field_path)));
          }
          break;
        case detail::Kind::kBlock:
          // This test has to come before the defaults are filled in, since that pass runs with
          // defaults_only true and would not report the missing mandatory field.
          if (!defaults_only && !f.tag.optional && HasRequired(*f.nested)) {
            return Error::New(fmt::format("{} is not set", Quote(field_path)));
          }
          // A null object gives an empty index, so each nested field is treated as missing and
          // gets its default, even in an optional block.
          if (Error e = detail::ReadRecord(*f.nested, nullptr, member, field_path, true)) return e;
          break;
        case detail::Kind::kInline:
          break;
      }
      continue;
    }
    switch (f.kind) {
      case detail::Kind::kValue:
        if (Error e = f.read(*v, member, detail::Site{field_path, f.tag})) return e;
        break;
      case detail::Kind::kBlock: {
        const json::object* obj = v->if_object();
        if (obj == nullptr) return Mismatch(field_path, "a mapping");
        // Once a block is present its mandatory fields are demanded, even if the block itself is
        // optional: an empty mapping can fail where leaving the block out would not.
        if (Error e = detail::ReadRecord(*f.nested, obj, member, field_path, false)) return e;
        break;
      }
      case detail::Kind::kRecordList: {
        const json::array* arr = v->if_array();
        if (arr == nullptr) return Mismatch(field_path, "a list");
        if (Error e = f.read_list(*arr, member, field_path)) return e;
        break;
      }
      // Anonymous records were handled at the top of the loop; the case only completes the switch.
      case detail::Kind::kInline:
        break;
    }
  }
  return Error();
}

}  // namespace

namespace detail {

// The index points into *obj, which must stay unchanged during the call. Keys of the object that
// no field declares are ignored.
Error ReadRecord(const Record& record, const json::object* obj, void* out, const std::string& path,
                 bool defaults_only) {
  KeyIndex index;
  if (obj != nullptr) {
    for (const auto& kv : *obj) {
      std::string key = text::AsciiLower(kv.key());
      // "Port" and "port" both lower to "port", so the second is refused rather than one of them
      // silently winning. The message shows the key as the file spells it.
      if (!index.emplace(key, &kv.value()).second) {
        return Error::New(
            fmt::format("key {} is set more than once (keys match without regard "
                        "to case)",
                        Quote(JoinPath(path, kv.key()))));
      }
    }
  }
  return ReadFields(record, index, out, path, defaults_only);
}

// Each level has its own set of keys, so the same name may appear in two different blocks. Repeats
// are looked for on this level first, then in the nested records.
Error CheckConflicts(const Record& record) {
  std::unordered_set<std::string> seen;
  if (Error e = CollectKeys(record, seen)) return e;
  for (const Field& f : record.fields) {
    if (f.nested == nullptr) continue;
    if (f.kind == Kind::kInline) {
      // The anonymous record's own blocks are levels of their own.
      for (const Field& g : f.nested->fields) {
        if (g.nested && g.kind != Kind::kInline) {
          if (Error e = CheckConflicts(*g.nested)) return e;
        }
      }
      continue;
    }
    // Blocks and record lists open a new level, checked with a fresh set.
    if (Error e = CheckConflicts(*f.nested)) return e;
  }
  return Error();
}

Error ReadValue(const json::value& v, std::string& out, const Site& site) {
  const json::string* s = v.if_string();
  if (s == nullptr) return Mismatch(site.path, "a string");
  std::string text(s->data(), s->size());
  // Options are compared exactly, case included; an empty list of options allows any text.
  if (!site.tag.options.empty() &&
      std::find(site.tag.options.begin(), site.tag.options.end(), text) == site.tag.options.end()) {
    return Error::New(fmt::format("error: value \"{}\" is not defined in options \"{}\"", text,
                                  FormatOptions(site.tag.options)));
  }
  out = std::move(text);
  return Error();
}

// There is no conversion from text: YAML's unquoted yes resolves to a string and is refused.
Error ReadValue(const json::value& v, bool& out, const Site& site) {
  if (!v.is_bool()) return Mismatch(site.path, "a boolean");
  out = v.get_bool();
  return Error();
}

// Accepts any number with a whole value, whichever way the parser stored it. `out` is written only
// after the checks pass.
Error ReadValue(const json::value& v, int64_t& out, const Site& site) {
  int64_t n = 0;
  if (v.is_int64()) {
    n = v.get_int64();
  } else if (v.is_uint64() &&
             v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    n = static_cast<int64_t>(v.get_uint64());
  } else if (v.is_double() && std::trunc(v.get_double()) == v.get_double() &&
             std::fabs(v.get_double()) < 9.2e18) {
    // Reached for whole doubles, such as 1000 from a YAML 1e3. The 9.2e18 limit lies just under
    // the int64 maximum of about 9.22e18, which keeps the cast defined and also shuts out
    // infinity.
    n = static_cast<int64_t>(v.get_double());
  } else {
    return Mismatch(site.path, "an integer");
  }
  if (Error e = CheckNumber(static_cast<double>(n), std::to_string(n), site)) return e;
  out = n;
  return Error();
}

Error ReadValue(const json::value& v, double& out, const Site& site) {
  if (!v.is_number()) return Mismatch(site.path, "a number");
  double d = v.to_number<double>();
  if (Error e = CheckNumber(d, fmt::format("{}", d), site)) return e;
  out = d;
  return Error();
}

// The value must be text with a unit: a bare 10 is refused, and so is an unquoted 0, although the
// text "0" is accepted by ParseDuration.
Error ReadValue(const json::value& v, std::chrono::nanoseconds& out, const Site& site) {
  const json::string* s = v.if_string();
  if (s == nullptr) return Mismatch(site.path, "a duration text such as \"10s\"");
  errors::Result<std::chrono::nanoseconds> d = ParseDuration(std::string_view(*s));
  if (d.error) {
    return Error::Wrap(fmt::format("field {}: {}", Quote(site.path), d.error.Text()), d.error);
  }
  if (Error e = CheckNumber(static_cast<double>(d.value.count()), FormatDuration(d.value), site,
                            /*duration=*/true)) {
    return e;
  }
  out = d.value;
  return Error();
}

Error ReadValue(const json::value& v, std::vector<std::string>& out, const Site& site) {
  const json::array* arr = v.if_array();
  if (arr == nullptr) return Mismatch(site.path, "a list of strings");
  // Collected aside and moved at the end, so a bad element leaves `out` as it was. Success
  // replaces the former contents rather than adding to them.
  std::vector<std::string> items;
  for (size_t i = 0; i < arr->size(); ++i) {
    const json::string* s = (*arr)[i].if_string();
    if (s == nullptr) return Mismatch(site.path + "[" + std::to_string(i) + "]", "a string");
    items.emplace_back(s->data(), s->size());
  }
  out = std::move(items);
  return Error();
}

Error ReadValue(const json::value& v, std::map<std::string, std::string>& out, const Site& site) {
  const json::object* obj = v.if_object();
  if (obj == nullptr) return Mismatch(site.path, "a mapping of strings");
  std::map<std::string, std::string> items;
  for (const auto& kv : *obj) {
    const json::string* s = kv.value().if_string();
    if (s == nullptr) return Mismatch(JoinPath(site.path, kv.key()), "a string");
    // These keys keep their written case, unlike the keys of records. Their values must be
    // strings, so a number has to be quoted in the file.
    items[std::string(kv.key())] = std::string(s->data(), s->size());
  }
  out = std::move(items);
  return Error();
}

// With `as_text` the default stays a string even if it looks like a number. Otherwise "8080"
// becomes a number and "true" a boolean, while a text that is not valid JSON, such as "10s", falls
// back to a string for the field's reader.
json::value DefaultJson(std::string_view text, bool as_text) {
  if (as_text) return json::string(text);
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return json::string(text);
  return v;
}

}  // namespace detail

errors::Result<json::value> ReadFile(const std::string& path) {
  // Checked before the file is touched, so a wrong extension is reported even if the file does not
  // exist. Parse checks again because it can be called on its own.
  if (!FormatOf(path)) return {{}, Error::New("unrecognized file type: " + path)};
  errors::Result<std::string> text = ReadText(path);
  if (text.error) return {{}, text.error};
  return Parse(text.value, path);
}

errors::Result<json::value> Parse(const std::string& text, const std::string& path) {
  std::optional<Format> format = FormatOf(path);
  if (!format) return {{}, Error::New("unrecognized file type: " + path)};
  // Also true for a text of no characters. Without this, a blank YAML file would become null and a
  // blank TOML file an empty table instead of an error.
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); })) {
    return {{}, Error::New(fmt::format("read {}: the file is empty", path))};
  }
  switch (*format) {
    case Format::kJson:
      return ParseJson(text);
    case Format::kYaml:
      return ParseYaml(text);
    case Format::kToml:
      return ParseToml(text, path);
  }
  return {{}, Error::New("unrecognized file type: " + path)};
}

// Adds up number and unit pairs behind one optional sign: "1h30m" is 3600000000000 + 1800000000000
// = 5400000000000 ns. The sign covers the whole sum, and the magnitude may not exceed the int64
// maximum.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using Result = errors::Result<std::chrono::nanoseconds>;
  auto invalid = [&] { return Result{{}, Error::New("invalid duration " + Quote(text))}; };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one number that needs no unit.
  if (s == "0") return {std::chrono::nanoseconds(0), Error()};
  if (s.empty()) return invalid();
  static const std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1ULL},
      {"us", 1000ULL},
      {"\xC2\xB5s", 1000ULL},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000ULL},  // U+03BC Greek mu
      {"ms", 1000000ULL},
      {"s", 1000000000ULL},
      {"m", 60ULL * 1000000000ULL},
      {"h", 3600ULL * 1000000000ULL},
  };
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    while (i < s.size() && is_digit(s[i])) {
      // Tests whether whole * 10 + digit would pass kMax before it is computed, so the
      // multiplication cannot wrap.
      if (whole > (kMax - (s[i] - '0')) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    bool pre = i > 0;
    long double fraction = 0, scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && is_digit(s[i])) {
        // Later digits are still consumed but no longer counted once 18 have been taken, which
        // keeps the fraction and its scale bounded.
        if (scale < 1e18L) {
          fraction = fraction * 10 + (s[i] - '0');
          scale *= 10;
        }
        post = true;
        ++i;
      }
    }
    // One side of the point may be empty, so "1.s" and ".5s" are accepted, but ".s" is not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, which is how "1h30m" splits without separators.
    size_t unit_start = i;
    while (i < s.size() && s[i] != '.' && !is_digit(s[i])) ++i;
    std::string_view unit = s.substr(unit_start, i - unit_start);
    if (unit.empty()) {
      return {{}, Error::New("missing unit in duration " + Quote(text))};
    }
    uint64_t factor = 0;
    for (const auto& [name, n] : kUnits) {
      if (name == unit) factor = n;
    }
    if (factor == 0) {
      return {{}, Error::New("unknown unit " + Quote(unit) + " in duration " + Quote(text))};
    }
    // The number may fit while its product with the unit does not; the division finds that out
    // without overflowing.
    if (whole > kMax / factor) return invalid();
    uint64_t value = whole * factor;
    // For "1.5h" this adds 5 * 3600000000000 / 10 = 1800000000000 to the whole hour. What is left
    // below a nanosecond is cut off, so "0.5ns" is 0.
    value += static_cast<uint64_t>(fraction * static_cast<long double>(factor) / scale);
    if (value > kMax || total > kMax - value) return invalid();
    total += value;
    s.remove_prefix(i);
  }
  int64_t n = static_cast<int64_t>(total);
  // Negating cannot overflow, since total never exceeds the int64 maximum.
  return {std::chrono::nanoseconds(negative ? -n : n), Error()};
}

namespace {

// "value / 10^digits" with the fraction's trailing zeros dropped.
std::string Fixed(uint64_t value, int digits) {
  // With value 1050 and digits 3, pow is 1000, the whole part is "1" and the rest 50 is written as
  // "050", then cut to "05", giving "1.05". The power must fit in 64 bits; the callers use 3, 6
  // and 9 digits.
  uint64_t pow = 1;
  for (int i = 0; i < digits; ++i) pow *= 10;
  std::string out = std::to_string(value / pow);
  uint64_t frac = value % pow;
  if (frac != 0) {
    // The fraction's digits, zero-padded to `digits`, trailing zeros cut.
    char buf[20];
    for (int i = digits - 1; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    // The cut stops before reaching 0, because a fraction other than zero has at least one digit
    // that is not '0'.
    int end = digits;
    while (end > 0 && buf[end - 1] == '0') --end;
    out.push_back('.');
    out.append(buf, static_cast<size_t>(end));
  }
  return out;
}

}  // namespace

// Below one second the largest fitting unit is used alone; from there on hours, minutes and
// seconds are combined. 5400000000000 ns gives "1h30m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Subtracting in unsigned arithmetic gives the right magnitude even for the smallest int64,
  // which cannot be negated as a signed value.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + Fixed(u, 3) + "\xC2\xB5s";
  if (u < 1000000000ULL) return sign + Fixed(u, 6) + "ms";
  uint64_t secs = u / 1000000000ULL;
  // Seconds within the minute and the nanoseconds go through Fixed together: for 61.5 s that is
  // 1500000000 with 9 digits, "1.5s", and the result is "1m1.5s".
  std::string seconds = Fixed((secs % 60) * 1000000000ULL + u % 1000000000ULL, 9) + "s";
  uint64_t minutes = secs / 60 % 60;
  uint64_t hours = secs / 3600;
  // Minutes are printed even when zero once there are hours, as in "1h0m0s".
  if (hours > 0) return sign + fmt::format("{}h{}m", hours, minutes) + seconds;
  if (minutes > 0) return sign + fmt::format("{}m", minutes) + seconds;
  return sign + seconds;
}

}  // namespace qel::conf
