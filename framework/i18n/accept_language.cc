/*
 * Turns an Accept-Language style value into ICU locales, best first. The value is cut at commas,
 * each item is split into a tag and its parameters, and the surviving entries are sorted by weight
 * before the weights are dropped. An item that does not parse is skipped without failing the rest,
 * so the result may be empty.
 */
#include <algorithm>
#include <string>

#include "framework/i18n/internal.h"

namespace qel::i18n::internal {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A quality weight: 0 to 1 with at most three decimals, as HTTP allows.
std::optional<int> ParseQuality(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  int thousandths = 0;
  if (v.size() > 1) {
    // Five characters fit the longest form, such as "0.125"; a bare "1." also passes.
    if (v[1] != '.' || v.size() > 5) return std::nullopt;
    std::string_view frac = v.substr(2);
    int scale = 100;
    for (char c : frac) {
      if (c < '0' || c > '9') return std::nullopt;
      // Weights are kept in thousandths: "0.85" adds 800, then 50, giving 850.
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  int q = whole * 1000 + thousandths;
  // Catches "1.001", which passes the checks above but comes to 1001.
  if (q > 1000) return std::nullopt;
  return q;
}

struct Entry {
  icu::Locale locale;
  int quality;
};

std::optional<Entry> ParseEntry(std::string_view entry) {
  size_t semi = entry.find(';');
  std::string tag(Trim(entry.substr(0, semi)));
  int quality = 1000;
  while (semi != std::string_view::npos) {
    entry.remove_prefix(semi + 1);
    semi = entry.find(';');
    std::string_view param = Trim(entry.substr(0, semi));
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      std::optional<int> q = ParseQuality(Trim(param.substr(2)));
      if (!q) return std::nullopt;
      // A repeated q replaces the earlier one; other parameters are ignored.
      quality = *q;
    }
  }
  // "*" names no language of its own: it can only lead to the default.
  if (tag.empty() || tag == "*") return std::nullopt;
  // Lets "en_US" parse as "en-US".
  std::replace(tag.begin(), tag.end(), '_', '-');
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  return Entry{std::move(locale), quality};
}

}  // namespace

std::vector<icu::Locale> ParseAcceptLanguage(std::string_view value) {
  std::vector<Entry> entries;
  size_t pos = 0;
  size_t looked = 0;
  while (pos <= value.size() && looked < kMaxAcceptLanguageEntries) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = Trim(value.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    // Rejected items count toward the limit too; blank ones do not.
    ++looked;
    std::optional<Entry> e = ParseEntry(item);
    if (e && e->quality > 0) entries.push_back(std::move(*e));
  }
  // Stable, so equal weights keep their written order: "en;q=0.8,zh;q=0.8,de" gives de, en, zh.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.quality > b.quality; });
  std::vector<icu::Locale> out;
  out.reserve(entries.size());
  for (Entry& e : entries) out.push_back(std::move(e.locale));
  return out;
}

}  // namespace qel::i18n::internal
