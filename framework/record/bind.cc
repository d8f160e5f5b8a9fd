/*
 * Holds the parts of the binder that do not depend on a record's type: splitting and decoding form
 * text, parsing the JSON body, turning texts into scalars and wording the errors. Bind calls
 * ReadForm, hands the pairs to BindText, then calls ReadJson and hands the object to
 * BindJsonObject; those templates come back here for lookups, parsing and error texts. Failures
 * travel as returned errors, and an empty Error means success.
 */
#include "framework/record/bind.h"

#include <boost/json/parse.hpp>
#include <exception>
#include <optional>

#include "framework/text/ascii.h"
#include "framework/text/query.h"

namespace qel::record {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The escape that makes `s` invalid, quoted the way the error text shows it.
std::string_view BadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must follow the percent sign: in "%4" the index 0 + 2 reaches the size 2, so
    // the escape is cut short.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      // substr stops at the end of the text, so "a%4" yields "%4" and "%zz1" yields "%zz".
      return s.substr(i, 3);
    }
    // Steps over the two digits; the loop's own increment passes the percent sign.
    i += 2;
  }
  return s;
}

// The media type of a Content-Type value, without parameters, lower case.
std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return text::AsciiLower(t);
}

}  // namespace

// On failure `out` is not rolled back: pairs appended before the bad one stay in it.
errors::Error ParseForm(std::string_view encoded, FormValues& out) {
  errors::Error err;
  const auto decode = [&](std::string_view part, std::string& to) {
    std::optional<std::string> decoded = text::DecodeQueryPart(part);
    if (!decoded) {
      err = errors::Error::New(fmt::format("invalid URL escape \"{}\"", BadEscape(part)));
      return false;
    }
    to = std::move(*decoded);
    return true;
  };
  text::ForEachQueryPair(encoded, [&](std::string_view raw_key, std::string_view raw_value) {
    std::string key, value;
    if (!decode(raw_key, key) || !decode(raw_value, value)) return false;
    out.emplace_back(std::move(key), std::move(value));
    return true;
  });
  return err;
}

namespace internal {

errors::Error NotSet(std::string_view key) {
  return errors::Error::New(fmt::format("field \"{}\" is not set", key));
}

errors::Error RecordNotSet(std::string_view key) {
  return errors::Error::New(fmt::format("\"{}\" is not set", key));
}

errors::Error Mismatch(std::string_view key) {
  return errors::Error::New(fmt::format("type mismatch for field \"{}\"", key));
}

errors::Error NotInOptions(std::string_view value, std::span<const std::string_view> options) {
  return errors::Error::New(fmt::format("error: value \"{}\" is not defined in options \"[{}]\"",
                                        value, fmt::join(options, " ")));
}

// The prefix names the enclosing record, so `address` inside `meta` is reported as "meta.address";
// a top-level key stays as it is.
std::string JoinKey(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  std::string out;
  out.reserve(prefix.size() + 1 + key.size());
  out.append(prefix).append(".").append(key);
  return out;
}

bool ParseText(std::string_view text, std::string& out) {
  out.assign(text);
  return true;
}

// Takes just these spellings; "yes" or "tRUE" is a mismatch.
bool ParseText(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

bool ParseText(std::string_view text, std::int32_t& out) {
  return qel::text::ParseDecimal(text, out);
}
bool ParseText(std::string_view text, std::int64_t& out) {
  return qel::text::ParseDecimal(text, out);
}

std::string OptionText(const std::string& v) { return v; }
std::string OptionText(bool v) { return v ? "true" : "false"; }
// CheckOptions widens a 32-bit value before calling, since an int32 argument would be ambiguous
// between this overload and the bool one.
std::string OptionText(std::int64_t v) { return std::to_string(v); }

const boost::json::value* FindMember(const boost::json::object& obj, std::string_view key) {
  // The exact lookup covers the whole object first: for `id` in {"ID":1,"id":2} the result is 2,
  // although "ID" comes earlier. The pointer leads into `obj` and lives no longer than it.
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj) {
    if (text::EqualFold(std::string_view(kv.key().data(), kv.key().size()), key))
      return &kv.value();
  }
  return nullptr;
}

errors::Error ReadForm(const BindInput& in, FormValues& out) {
  if ((in.method == "POST" || in.method == "PUT" || in.method == "PATCH") &&
      MediaType(in.content_type) == "application/x-www-form-urlencoded") {
    // Body pairs must come first because the first value of a key wins: "limit=5" in the body
    // beats "limit=9" in the query, and an empty "limit=" in the body hides the query's value and
    // counts as absent.
    if (errors::Error err = ParseForm(in.body, out)) return err;
  }
  return ParseForm(in.query, out);
}

errors::Error ReadJson(const BindInput& in, boost::json::value& out) {
  if (!in.content_length || *in.content_length == 0 ||
      in.content_type.find("application/json") == std::string_view::npos) {
    // An empty object rather than an error, so BindJsonObject still runs and reports required keys
    // as not set.
    out.emplace_object();
    return {};
  }
  try {
    boost::json::parse_options opts;
    opts.max_depth = kMaxJsonDepth;
    boost::json::error_code ec;
    // The body is cut at kMaxJsonBody, 8 << 20 = 8388608 bytes; a document that goes on past the
    // cut fails as incomplete.
    out = boost::json::parse(in.body.substr(0, kMaxJsonBody), ec, {}, opts);
    if (ec) return errors::Error::New("invalid JSON body: " + ec.message());
  } catch (const std::exception& e) {
    return errors::Error::New(std::string("invalid JSON body: ") + e.what());
  }
  // Bind calls get_object() on the result without testing its kind, so an array or a scalar must
  // be turned away here.
  if (!out.is_object()) return errors::Error::New("invalid JSON body: not an object");
  return {};
}

}  // namespace internal
}  // namespace qel::record
