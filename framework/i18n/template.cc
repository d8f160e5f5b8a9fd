/*
 * Parses catalogue texts into literal and name segments, then fills them with values. Parse runs
 * once per text and records bad syntax in a flag instead of reporting an error. Execute then walks
 * the segments and refuses a broken template. Message::Form picks which template to run.
 */
#include <cctype>

#include "framework/i18n/internal.h"

namespace qel::i18n::internal {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameChar(char c, bool first) {
  // std::isalpha and std::isdigit are undefined for negative values, which plain char can hold for
  // non-ASCII bytes.
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalpha(u) || c == '_' || (!first && std::isdigit(u));
}

// Parses the inside of {{...}}: blanks, ".", a name, blanks.
std::optional<std::string> ParseAction(std::string_view action) {
  size_t i = 0;
  while (i < action.size() && IsBlank(action[i])) ++i;
  if (i == action.size() || action[i] != '.') return std::nullopt;
  ++i;
  size_t start = i;
  while (i < action.size() && IsNameChar(action[i], i == start)) ++i;
  if (i == start) return std::nullopt;
  std::string name(action.substr(start, i - start));
  while (i < action.size() && IsBlank(action[i])) ++i;
  // Anything left after the name, as in "{{.A.B}}", is rejected.
  if (i != action.size()) return std::nullopt;
  return name;
}

}  // namespace

Template Template::Parse(std::string_view source) {
  Template t;
  size_t pos = 0;
  while (pos < source.size()) {
    // "Hi {{.Name}}!" gives the literal "Hi ", the name "Name" and the literal "!".
    size_t open = source.find("{{", pos);
    if (open == std::string_view::npos) {
      t.segments_.push_back({false, std::string(source.substr(pos))});
      break;
    }
    if (open > pos) t.segments_.push_back({false, std::string(source.substr(pos, open - pos))});
    size_t close = source.find("}}", open + 2);
    if (close == std::string_view::npos) {
      t.broken_ = true;
      break;
    }
    std::optional<std::string> name = ParseAction(source.substr(open + 2, close - open - 2));
    if (!name) {
      t.broken_ = true;
      break;
    }
    t.segments_.push_back({true, std::move(*name)});
    pos = close + 2;
  }
  if (t.broken_) t.segments_.clear();
  return t;
}

bool Template::Execute(const std::map<std::string, std::string, std::less<>>& data,
                       std::string& out) const {
  if (broken_) return false;
  // The caller's string may already hold text; on a missing name it is cut back to this length, so
  // no partial output remains.
  size_t start = out.size();
  for (const Segment& s : segments_) {
    if (!s.is_name) {
      out += s.text;
      continue;
    }
    auto it = data.find(s.text);
    if (it == data.end()) {
      out.resize(start);
      return false;
    }
    out += it->second;
  }
  return true;
}

// Returns null for an absent keyword; the pointer lasts only while forms is unchanged.
const Template* Message::Form(std::string_view keyword) const {
  for (const auto& [k, t] : forms) {
    if (k == keyword) return &t;
  }
  return nullptr;
}

}  // namespace qel::i18n::internal
