// Structured field values of HTTP (RFC 8941): the dictionaries, inner lists,
// items and parameters that request signatures and content digests travel
// in. The parser is strict: anything the grammar does not allow fails the
// whole value, so a signature never rests on a guess about a malformed
// header. The serializer writes the canonical form a signature base needs.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qel::httpsig::sf {

struct Token {
  std::string name;
  bool operator==(const Token&) const = default;
};

struct Bytes {
  std::string bytes;
  bool operator==(const Bytes&) const = default;
};

// A decimal keeps at most three fraction digits; it is held in thousandths.
struct Decimal {
  int64_t thousandths = 0;
  bool operator==(const Decimal&) const = default;
};

// Integer, decimal, string, token, byte sequence or boolean.
using BareItem = std::variant<int64_t, Decimal, std::string, Token, Bytes, bool>;

// Parameters keep their order; a key given twice keeps its first place and
// its last value.
using Parameters = std::vector<std::pair<std::string, BareItem>>;

struct Item {
  BareItem value;
  Parameters params;
};

struct InnerList {
  std::vector<Item> items;
  Parameters params;
};

using Member = std::variant<Item, InnerList>;

// Members in order; as with parameters, a repeated key keeps its first place
// and its last value.
using Dictionary = std::vector<std::pair<std::string, Member>>;

// Parses a dictionary field value (all of its field lines joined with ",").
// Absent when the text is not a valid dictionary.
std::optional<Dictionary> ParseDictionary(std::string_view text);

// The value of `key` among `params`, or null.
const BareItem* Find(const Parameters& params, std::string_view key);
// The member of `key` in `dict`, or null.
const Member* Find(const Dictionary& dict, std::string_view key);

// Canonical serializations (RFC 8941 section 4.1).
void AppendBareItem(std::string& out, const BareItem& item);
void AppendParameters(std::string& out, const Parameters& params);
void AppendItem(std::string& out, const Item& item);
void AppendInnerList(std::string& out, const InnerList& list);
void AppendString(std::string& out, std::string_view text);

}  // namespace qel::httpsig::sf
