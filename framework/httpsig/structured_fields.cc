/*
 * Turns the text of a dictionary field into typed values and writes such values back as canonical
 * text. ParseDictionary drives a Parser, a cursor that picks the type of each value from its first
 * character and moves forward without backtracking; a failure anywhere drops the whole dictionary.
 * Parameters and members go through the same Put, which settles repeated keys. The Append
 * functions go the other way, from inner list to item to bare value, adding to the caller's
 * string. Spacing, padding and trailing zeros of the input are not kept, so the written text can
 * differ from what was parsed.
 */
#include "framework/httpsig/structured_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "framework/text/base64.h"

namespace qel::httpsig::sf {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsAlpha(char c) { return IsLcAlpha(c) || (c >= 'A' && c <= 'Z'); }
// tchar of RFC 9110.
bool IsTchar(char c) {
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool IsBase64Char(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '/' || c == '='; }

// The characters a string holds as they are: visible ASCII and space, but
// not the quote and the backslash that end it or escape.
constexpr std::array<bool, 256> kPlainStringChars = [] {
  std::array<bool, 256> plain{};
  // The index stays within 0x20 to 0x7e; the other entries keep false, so control characters, DEL
  // and bytes from 0x80 up count as not plain.
  for (int c = 0x20; c <= 0x7e; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Whether any of the eight bytes of `w` is not a plain string character
// (the bit tricks of "Bit Twiddling Hacks": a byte below n, a zero byte).
bool AnyNotPlain(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto any_below = [](uint64_t v, uint64_t n) { return ((v - kOnes * n) & ~v & kHigh) != 0; };
  auto any_zero = [&](uint64_t v) { return any_below(v, 1); };
  // The high bit is tested first because the subtraction tricks hold for bytes below 0x80. XOR
  // with a repeated character turns a matching byte into zero, which any_zero then finds.
  return (w & kHigh) != 0 || any_below(w, 0x20) || any_zero(w ^ (kOnes * 0x7f)) ||
         any_zero(w ^ (kOnes * '"')) || any_zero(w ^ (kOnes * '\\'));
}

// The length of the run of plain string characters that `text` begins with.
// A keyid is hundreds of characters long: eight are checked at once.
size_t PlainRun(std::string_view text) {
  size_t n = 0;
  for (uint64_t w = 0; n + sizeof(w) <= text.size(); n += sizeof(w)) {
    // Copied with memcpy because the text may start at any address. The byte order does not
    // matter: the test asks whether some byte is not plain, not which one.
    std::memcpy(&w, text.data() + n, sizeof(w));
    // The word is left uncounted, and the byte loop below finds the exact place in it. With a
    // quote as the eleventh character, the first word counts 8 and the loop adds 2, giving 10.
    if (AnyNotPlain(w)) break;
  }
  while (n < text.size() && kPlainStringChars[static_cast<unsigned char>(text[n])]) ++n;
  return n;
}

// Room made at once for the parameters and the items of an inner list, so
// that a signature's input fills its vectors without growing them.
constexpr size_t kParametersReserved = 8;
constexpr size_t kItemsReserved = 8;

// A cursor over the field value; every Parse* consumes what it reads and
// returns false on the first byte the grammar does not allow.
class Parser {
 public:
  // The view is not copied, so the text must outlive the parser. The values it hands out own their
  // strings.
  explicit Parser(std::string_view in) : in_(in) {}

  bool Done() const { return in_.empty(); }
  // At the end this gives '\0', which no rule of the grammar accepts, so callers can compare
  // without asking Done first.
  char Peek() const { return in_.empty() ? '\0' : in_.front(); }
  // `n` must not exceed what is left: remove_prefix does not check it.
  void Skip(size_t n = 1) { in_.remove_prefix(n); }
  void SkipSp() {
    while (Peek() == ' ') Skip();
  }
  void SkipOws() {
    while (Peek() == ' ' || Peek() == '\t') Skip();
  }

  // A key stops at the first character it may not hold, and the caller then refuses what follows.
  // In "aB=1" the key is "a", and 'B' fails as neither '=', ';' nor ','.
  bool Key(std::string& out) {
    if (!(IsLcAlpha(Peek()) || Peek() == '*')) return false;
    size_t n = 0;
    while (n < in_.size() && (IsLcAlpha(in_[n]) || IsDigit(in_[n]) || in_[n] == '_' ||
                              in_[n] == '-' || in_[n] == '.' || in_[n] == '*')) {
      ++n;
    }
    out.assign(in_.substr(0, n));
    Skip(n);
    return true;
  }

  // The first character settles the type, so a failed reading needs no second try as another type.
  // '(' is not among them, which is what refuses a list within a list.
  bool BareItemOf(BareItem& out) {
    const char c = Peek();
    if (c == '-' || IsDigit(c)) return Number(out);
    if (c == '"') return String(out);
    if (c == '*' || IsAlpha(c)) return TokenOf(out);
    if (c == ':') return ByteSequence(out);
    if (c == '?') return Boolean(out);
    return false;
  }

  // Spaces are allowed after ';' but not before it: "a=1 ;b" ends the parameters at the space, and
  // ParseDictionary then fails for want of a comma.
  bool ParametersOf(Parameters& out) {
    // A signature's input has four or five: room for them at once.
    if (Peek() == ';') out.reserve(kParametersReserved);
    while (Peek() == ';') {
      Skip();
      SkipSp();
      std::string key;
      if (!Key(key)) return false;
      // A key without '=' means true, so "p" and "p=?1" give the same value.
      BareItem value = true;
      if (Peek() == '=') {
        Skip();
        if (!BareItemOf(value)) return false;
      }
      Put(out, std::move(key), std::move(value));
    }
    return true;
  }

  bool ItemOrInnerList(Member& out) {
    if (Peek() == '(') {
      InnerList list;
      if (!InnerListOf(list)) return false;
      out = std::move(list);
      return true;
    }
    Item item;
    if (!BareItemOf(item.value) || !ParametersOf(item.params)) return false;
    out = std::move(item);
    return true;
  }

  template <class V>
  static void Put(std::vector<std::pair<std::string, V>>& to, std::string key, V value) {
    // A linear search keeps the order of first appearance, which a map would lose. For a
    // dictionary the whole member is replaced, parameters included: "a=1;b, a=3" leaves a=3
    // without b.
    for (auto& [k, v] : to) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    to.emplace_back(std::move(key), std::move(value));
  }

 private:
  bool InnerListOf(InnerList& out) {
    Skip();  // '('
    out.items.reserve(kItemsReserved);
    // Each turn consumes an item or returns, so the loop ends; at the end of the text BareItemOf
    // fails on '\0'.
    for (;;) {
      SkipSp();
      if (Peek() == ')') {
        Skip();
        return ParametersOf(out.params);
      }
      Item item;
      if (!BareItemOf(item.value) || !ParametersOf(item.params)) return false;
      out.items.push_back(std::move(item));
      // Items need a space between them. Without this check "(1(2)" would still fail, but
      // "(\"a\"\"b\")" would be read as two items.
      if (Peek() != ' ' && Peek() != ')') return false;
    }
  }

  bool Number(BareItem& out) {
    bool negative = false;
    if (Peek() == '-') {
      negative = true;
      Skip();
    }
    if (!IsDigit(Peek())) return false;
    size_t n = 0;
    size_t dot = std::string_view::npos;
    // An integer may have 15 digits; a decimal 12 before the point and 3 after, 16 characters with
    // the point. Checking while scanning stops a long run of digits early, and the limits keep the
    // sums below well within int64_t.
    while (n < in_.size()) {
      const char c = in_[n];
      if (IsDigit(c)) {
        ++n;
      } else if (c == '.' && dot == std::string_view::npos) {
        if (n > 12) return false;
        dot = n++;
      } else {
        break;
      }
      if (dot == std::string_view::npos ? n > 15 : n > 16) return false;
    }
    const std::string_view digits = in_.substr(0, n);
    Skip(n);
    if (dot == std::string_view::npos) {
      int64_t v = 0;
      for (char c : digits) v = v * 10 + (c - '0');
      out = negative ? -v : v;
      return true;
    }
    const std::string_view whole = digits.substr(0, dot);
    const std::string_view fraction = digits.substr(dot + 1);
    // Refuses "1." and "1.2345". The second passes the length limit of the scan, so the digits
    // after the point must be counted here.
    if (fraction.empty() || fraction.size() > 3) return false;
    int64_t v = 0;
    for (char c : whole) v = v * 10 + (c - '0');
    int64_t f = 0;
    for (char c : fraction) f = f * 10 + (c - '0');
    // Scales the fraction to thousandths: "2.25" gives f = 25, then 250, and 2 * 1000 + 250 =
    // 2250.
    for (size_t k = fraction.size(); k < 3; ++k) f *= 10;
    const int64_t thousandths = v * 1000 + f;
    // The sign goes on the sum, not on the whole part, so "-0.5" becomes -500 and keeps its sign.
    out = Decimal{negative ? -thousandths : thousandths};
    return true;
  }

  bool String(BareItem& out) {
    Skip();  // '"'
    std::string s;
    for (;;) {
      // Takes the plain run in one append, which leaves a quote, a backslash, a refused byte or
      // the end of the text to handle below.
      const size_t run = PlainRun(in_);
      s.append(in_.substr(0, run));
      Skip(run);
      if (Done()) return false;
      const char c = Peek();
      Skip();
      if (c == '"') break;
      if (c == '\\') {
        const char e = Peek();
        // A backslash may stand before a quote or another backslash and nothing else. At the end
        // of the text Peek gives '\0', which is refused here too.
        if (e != '"' && e != '\\') return false;
        s.push_back(e);
        Skip();
        continue;
      }
      if (c < 0x20 || c > 0x7e) return false;
      s.push_back(c);
    }
    out = std::move(s);
    return true;
  }

  bool TokenOf(BareItem& out) {
    // Starts at 1 because BareItemOf has already accepted the first character, under a narrower
    // rule than the rest: a letter or '*'.
    size_t n = 1;
    while (n < in_.size() && (IsTchar(in_[n]) || in_[n] == ':' || in_[n] == '/')) ++n;
    out = Token{std::string(in_.substr(0, n))};
    Skip(n);
    return true;
  }

  bool ByteSequence(BareItem& out) {
    Skip();  // ':'
    // The next colon must be the closing one, since base64 has no colon.
    const size_t end = in_.find(':');
    if (end == std::string_view::npos) return false;
    const std::string_view text = in_.substr(0, end);
    Skip(end + 1);
    for (char c : text) {
      if (!IsBase64Char(c)) return false;
    }
    // Padding may be left out (RFC 8941 section 4.2.7): added to a copy.
    std::string padded;
    // "AQI" has three characters and becomes "AQI=". A text already a multiple of four long is
    // decoded from the view without a copy.
    if (text.size() % 4 != 0) {
      padded.assign(text);
      while (padded.size() % 4 != 0) padded.push_back('=');
    }
    text::Base64Decoded decoded = text::DecodeBase64(padded.empty() ? text : padded);
    if (!decoded.ok()) return false;
    out = Bytes{std::move(decoded.bytes)};
    return true;
  }

  bool Boolean(BareItem& out) {
    Skip();  // '?'
    if (Peek() != '0' && Peek() != '1') return false;
    out = Peek() == '1';
    Skip();
    return true;
  }

  std::string_view in_;
};

}  // namespace

// An empty or blank text is a valid dictionary without members, so the result then holds an empty
// vector and is not nullopt.
std::optional<Dictionary> ParseDictionary(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  Parser p(text);
  Dictionary dict;
  while (!p.Done()) {
    std::string key;
    if (!p.Key(key)) return std::nullopt;
    Member member;
    if (p.Peek() == '=') {
      p.Skip();
      if (!p.ItemOrInnerList(member)) return std::nullopt;
    } else {
      // A key without '=' is a member with the value true, and may still carry parameters, as in
      // "a;x=1".
      Item item{true, {}};
      if (!p.ParametersOf(item.params)) return std::nullopt;
      member = std::move(item);
    }
    Parser::Put(dict, std::move(key), std::move(member));
    p.SkipOws();
    if (p.Done()) break;
    // After a member comes a comma or the end, so "a=1 b=2" fails here.
    if (p.Peek() != ',') return std::nullopt;
    p.Skip();
    p.SkipOws();
    // A trailing comma.
    if (p.Done()) return std::nullopt;
  }
  return dict;
}

// The pointer leads into `params` and is good until that vector changes or goes. The same holds
// for the dictionary overload below.
const BareItem* Find(const Parameters& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Member* Find(const Dictionary& dict, std::string_view key) {
  for (const auto& [k, v] : dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    // find gives npos, the largest size_t, when there is no match, so size() wins and the rest is
    // taken as one run.
    const size_t run = std::min({text.find('"'), text.find('\\'), text.size()});
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    if (text.empty()) break;
    // Puts a backslash before the quote or backslash that ended the run: x"y is written as "x\"y".
    // Other characters pass through unchecked, so the caller must bring text that a string may
    // hold.
    out.push_back('\\');
    out.push_back(text.front());
    text.remove_prefix(1);
  }
  out.push_back('"');
}

void AppendBareItem(std::string& out, const BareItem& item) {
  struct Writer {
    std::string& out;
    void operator()(int64_t v) const {
      // The longest int64_t takes 20 characters with its sign, so to_chars has room and its error
      // code needs no look.
      char digits[24];
      out.append(digits, std::to_chars(digits, digits + sizeof(digits), v).ptr);
    }
    void operator()(const Decimal& d) const {
      const int64_t t = d.thousandths;
      // Negated as unsigned, because the lowest int64_t has no positive counterpart. The sign is
      // written apart, which keeps it for -0.5, whose whole part is 0.
      const uint64_t a = t < 0 ? 0 - static_cast<uint64_t>(t) : static_cast<uint64_t>(t);
      if (t < 0) out.push_back('-');
      // For -12500 this writes "-" and "12.", and the fraction "500" is cut to "5", giving -12.5.
      // For 1000 the fraction "000" is cut to "0", giving 1.0.
      fmt::format_to(std::back_inserter(out), "{}.", a / 1000);
      // At least one fraction digit, no trailing zeros beyond it.
      std::string f = fmt::format("{:03}", a % 1000);
      while (f.size() > 1 && f.back() == '0') f.pop_back();
      out += f;
    }
    void operator()(const std::string& s) const { AppendString(out, s); }
    void operator()(const Token& t) const { out += t.name; }
    void operator()(const Bytes& b) const {
      out.push_back(':');
      text::AppendBase64(out, b.bytes);
      out.push_back(':');
    }
    void operator()(bool b) const { out += b ? "?1" : "?0"; }
  };
  std::visit(Writer{out}, item);
}

void AppendParameters(std::string& out, const Parameters& params) {
  for (const auto& [key, value] : params) {
    out.push_back(';');
    out += key;
    // True is written as the key alone, the canonical form, so "x=?1" comes back as ";x". False
    // has to be spelled out as "=?0".
    if (const bool* b = std::get_if<bool>(&value); b != nullptr && *b) continue;
    out.push_back('=');
    AppendBareItem(out, value);
  }
}

void AppendItem(std::string& out, const Item& item) {
  AppendBareItem(out, item.value);
  AppendParameters(out, item.params);
}

// Writes one space between items and none inside the parentheses, whatever the input had: "( 1  2
// )" becomes "(1 2)". The list's own parameters follow the closing parenthesis, those of an item
// stay with the item.
void AppendInnerList(std::string& out, const InnerList& list) {
  out.push_back('(');
  for (size_t i = 0; i < list.items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendItem(out, list.items[i]);
  }
  out.push_back(')');
  AppendParameters(out, list.params);
}

}  // namespace qel::httpsig::sf
