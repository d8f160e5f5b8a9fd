/*
 * Turns localizable texts into strings for a language. A LocalizedText points to a shared Impl
 * that is either a message id with its options or a list of pieces to join. Rendering reads the
 * live state, settles on one language index, and passes both down through RenderEnv to nested
 * texts. A message is then looked up, its plural form chosen from the count, and its template
 * filled; when a step fails, that text alone falls back to its default text or id. Matched
 * languages are remembered per thread and tied to the catalogue's generation.
 */
#include <fmt/format.h>
#include <unicode/numberformatter.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "framework/i18n/internal.h"

namespace qel::i18n {

using internal::State;

// A rendering resolves its language once; nested texts (template values and
// pieces) render in that same language.
struct RenderEnv {
  // Null until a catalogue is loaded; texts then render as their String().
  const State* state;
  // Index into the languages of the state's catalogue, so it means nothing with another state.
  size_t language;
};

class LocalizedText::Impl {
 public:
  virtual ~Impl() = default;
  virtual std::string RenderIn(const RenderEnv& env) const = 0;
  virtual std::string String() const = 0;
};

namespace {

// Gives the shortest decimal that reads back as the same double; large values come out with an
// exponent, such as 1e20 as "1e+20", which SelectPlural has to handle.
std::string FormatDouble(double d) { return fmt::format("{}", d); }

// A nested text renders with the caller's env and falls back on its own; one without an impl gives
// an empty string.
std::string ValueText(const TemplateValue& v, const RenderEnv& env) {
  struct Visitor {
    const RenderEnv& env;
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatDouble(d); }
    std::string operator()(const LocalizedText& t) const {
      return t.impl() ? t.impl()->RenderIn(env) : std::string();
    }
  };
  return std::visit(Visitor{env}, v.value());
}

// True for an optional sign, digits, and optionally "." and more digits.
bool IsDecimal(std::string_view s) {
  // After the sign, "-1.50" splits into "1" and "50" and passes. "1.", ".5" and a lone "+" fail
  // because a part is empty, and "1.2.3" fails because its second part still holds a dot.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(whole) && (dot == std::string_view::npos || digits(frac));
}

// ICU keywords are UTF-16, while the message forms are keyed by UTF-8 strings.
std::optional<std::string> Keyword(const icu::UnicodeString& k) {
  std::string out;
  k.toUTF8String(out);
  return out;
}

// The plural keyword of a decimal text, honouring its visible fraction
// digits: in English "1" is "one" but "1.0" is "other".
std::optional<std::string> SelectDecimal(const internal::Language& lang, std::string_view text) {
  // std::from_chars does not accept a leading plus sign.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    int32_t small = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), small);
    // Whole numbers that fit int32_t skip the formatter. A longer one, such as "3000000000", fails
    // the conversion and goes on below with no fraction digits.
    if (ec == std::errc() && end == text.data() + text.size())
      return Keyword(lang.rules->select(small));
  }
  // For "1.50" this is 4 - 1 - 1 = 2. The same number is used as minimum and maximum below, so
  // trailing zeros stay visible to the plural rules. 999 is the most digits ICU's precision
  // accepts.
  int32_t fraction_digits =
      dot == std::string_view::npos
          ? 0
          : static_cast<int32_t>(std::min<size_t>(text.size() - dot - 1, 999));
  UErrorCode status = U_ZERO_ERROR;
  icu::number::FormattedNumber formatted =
      icu::number::NumberFormatter::withLocale(lang.locale)
          .precision(icu::number::Precision::minMaxFraction(fraction_digits, fraction_digits))
          .formatDecimal(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
  icu::UnicodeString keyword = lang.rules->select(formatted, status);
  // One check covers both calls, since ICU functions do nothing when handed a status that has
  // already failed.
  if (U_FAILURE(status)) return std::nullopt;
  return Keyword(keyword);
}

// The plural keyword for `count`, or nothing when the count is not a number.
std::optional<std::string> SelectPlural(const internal::Language& lang, const PluralCount& count) {
  const PluralCount::Value& v = count.value();
  // No keyword makes the caller give up on the message and use its fallback text.
  if (const std::string* s = std::get_if<std::string>(&v); s && !IsDecimal(*s)) return std::nullopt;
  if (const double* d = std::get_if<double>(&v); d && !std::isfinite(*d)) return std::nullopt;
  if (!lang.rules) return "other";
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    // Larger values go through their decimal text, which keeps every digit; a double could not
    // hold them all exactly.
    if (*i >= std::numeric_limits<int32_t>::min() && *i <= std::numeric_limits<int32_t>::max()) {
      return Keyword(lang.rules->select(static_cast<int32_t>(*i)));
    }
    return SelectDecimal(lang, std::to_string(*i));
  }
  std::string text = count.Text();
  // Only a double can get here with an exponent: integers have returned above and strings have
  // passed IsDecimal. The std::get<double> therefore cannot throw.
  if (text.find_first_of("eE") != std::string::npos) {
    return Keyword(lang.rules->select(std::get<double>(v)));
  }
  return SelectDecimal(lang, text);
}

class OrdinaryText final : public LocalizedText::Impl {
 public:
  std::string RenderIn(const RenderEnv& env) const override {
    std::optional<std::string> text = TryRender(env);
    // The fallback is returned as written: names in the default text are not replaced.
    return text ? std::move(*text) : String();
  }
  std::string String() const override { return default_text.empty() ? id : default_text; }

  std::string id;
  std::string default_text;
  std::optional<TemplateData> data;
  std::optional<PluralCount> count;

 private:
  std::optional<std::string> TryRender(const RenderEnv& env) const {
    if (env.state == nullptr) return std::nullopt;
    const internal::Language& lang = env.state->catalogue->languages()[env.language];
    auto found = lang.messages.find(id);
    if (found == lang.messages.end()) return std::nullopt;
    // Messages without a count use the "other" form.
    std::string keyword = "other";
    if (count) {
      std::optional<std::string> k = SelectPlural(lang, *count);
      if (!k) return std::nullopt;
      keyword = std::move(*k);
    }
    const internal::Template* form = found->second.Form(keyword);
    // A missing form does not fall back to "other"; the whole message counts as not found.
    if (form == nullptr) return std::nullopt;
    std::map<std::string, std::string, std::less<>> values;
    // Template data, even when empty, takes the place of the automatic PluralCount value. A text
    // with both must put PluralCount into its data if the template names it.
    if (data) {
      for (const auto& [name, value] : *data) values.emplace(name, ValueText(value, env));
    } else if (count) {
      values.emplace("PluralCount", count->Text());
    }
    std::string out;
    if (!form->Execute(values, out)) return std::nullopt;
    return out;
  }
};

class CombinedText final : public LocalizedText::Impl {
 public:
  explicit CombinedText(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  // Pieces render one by one, so a text that falls back leaves its neighbours translated.
  std::string RenderIn(const RenderEnv& env) const override {
    std::string out;
    for (const Piece& p : pieces_) {
      if (const auto* t = std::get_if<LocalizedText>(&p.value)) {
        if (t->impl()) out += t->impl()->RenderIn(env);
      } else {
        out += std::get<std::string>(p.value);
      }
    }
    return out;
  }
  std::string String() const override {
    std::string out;
    for (const Piece& p : pieces_) {
      if (const auto* t = std::get_if<LocalizedText>(&p.value)) {
        out += t->String();
      } else {
        out += std::get<std::string>(p.value);
      }
    }
    return out;
  }

 private:
  std::vector<Piece> pieces_;
};

// Matching a language list costs far more than rendering, and callers send
// the same few Accept-Language values over and over: each thread remembers
// its recent answers, so the read path shares nothing and takes no lock.
size_t MatchCached(const State& state, const std::vector<std::string>& languages) {
  struct Cache {
    uint64_t generation = 0;
    std::unordered_map<std::string, size_t, internal::StringHash, std::equal_to<>> entries;
  };
  constexpr size_t kMaxEntries = 256;
  thread_local Cache cache;
  const internal::Catalogue& catalogue = *state.catalogue;
  // Cached indexes are positions in one catalogue's language list and would point at wrong
  // languages in another.
  if (cache.generation != catalogue.generation()) {
    cache.entries.clear();
    cache.generation = catalogue.generation();
  }
  std::string joined;
  // The caller must pass at least one entry. A single value is looked up without copying it;
  // several are joined, so {"de", "en"} becomes "de\nen\n".
  std::string_view key = languages[0];
  if (languages.size() > 1) {
    // Header values cannot hold a line break, so it separates them safely.
    for (const std::string& l : languages) joined.append(l).push_back('\n');
    key = joined;
  }
  if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;

  std::vector<icu::Locale> desired;
  for (const std::string& l : languages) {
    std::vector<icu::Locale> parsed = internal::ParseAcceptLanguage(l);
    // Languages of an earlier value stay ahead of those of a later one, whatever their quality
    // weights.
    desired.insert(desired.end(), std::make_move_iterator(parsed.begin()),
                   std::make_move_iterator(parsed.end()));
  }
  size_t index = catalogue.Match(desired);
  // Bounds the memory each thread keeps: at 256 entries all are dropped and the cache fills anew.
  if (cache.entries.size() >= kMaxEntries) cache.entries.clear();
  // The key is only a view of the caller's string or of the local one, so the map needs its own
  // copy.
  cache.entries.emplace(std::string(key), index);
  return index;
}

std::string RenderFor(const LocalizedText& text, const std::vector<std::string>& languages) {
  if (!text.impl()) return std::string();
  // Read once, so the language index and the catalogue it is used with come from the same state.
  const State* state = internal::CurrentState();
  size_t language = 0;
  if (state != nullptr) {
    // Only the first entry is tested: an empty list or an empty first entry selects the default
    // language.
    language = !languages.empty() && !languages[0].empty() ? MatchCached(*state, languages)
                                                           : state->default_language;
  }
  return text.impl()->RenderIn(RenderEnv{state, language});
}

// Never destroyed, so references handed out stay valid while other statics are ending.
const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}

// Null both for a text without an impl and for a combined one, which is how the accessors below
// tell that there is nothing to return.
const OrdinaryText* Ordinary(const std::shared_ptr<const LocalizedText::Impl>& impl) {
  return dynamic_cast<const OrdinaryText*>(impl.get());
}

}  // namespace

// A string count is returned as given, so "1.50" keeps its zero for display and plural choice.
std::string PluralCount::Text() const {
  struct Visitor {
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatDouble(d); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, value_);
}

LocalizedText::LocalizedText() = default;

std::string LocalizedText::Render(const std::vector<std::string>& languages) const {
  return RenderFor(*this, languages);
}

std::string LocalizedText::RenderOfContext(const qel::Context& ctx) const {
  const std::optional<std::string>& lang = ctx.language();
  if (!lang || lang->empty()) return RenderFor(*this, {});
  return RenderFor(*this, {*lang});
}

std::string LocalizedText::String() const { return impl_ ? impl_->String() : std::string(); }

const std::string& LocalizedText::Id() const {
  const OrdinaryText* t = Ordinary(impl_);
  return t ? t->id : EmptyString();
}

const std::string& LocalizedText::DefaultText() const {
  const OrdinaryText* t = Ordinary(impl_);
  return t ? t->default_text : EmptyString();
}

// The pointer leads into the shared impl and is valid only while some text still holds it.
const TemplateData* LocalizedText::GetTemplateData() const {
  const OrdinaryText* t = Ordinary(impl_);
  return t && t->data ? &*t->data : nullptr;
}

const std::optional<PluralCount>& LocalizedText::GetPluralCount() const {
  static const std::optional<PluralCount>* none = new std::optional<PluralCount>();
  const OrdinaryText* t = Ordinary(impl_);
  return t ? t->count : *none;
}

bool LocalizedText::IsCombined() const {
  return dynamic_cast<const CombinedText*>(impl_.get()) != nullptr;
}

TextOption WithDefaultText(std::string text) {
  return TextOption{TextOption::DefaultText{std::move(text)}};
}
TextOption WithTemplateData(TemplateData data) { return TextOption{std::move(data)}; }
TextOption WithPluralCount(PluralCount count) { return TextOption{std::move(count)}; }

LocalizedText NewLocalizedText(std::string id, std::vector<TextOption> options) {
  auto text = std::make_shared<OrdinaryText>();
  text->id = std::move(id);
  // Options apply in order, so a later one replaces an earlier one of the same kind.
  for (TextOption& o : options) {
    if (auto* d = std::get_if<TextOption::DefaultText>(&o.value)) {
      text->default_text = std::move(d->text);
    } else if (auto* data = std::get_if<TemplateData>(&o.value)) {
      text->data = std::move(*data);
    } else {
      // An option that is neither of the above must hold a count; std::get throws otherwise.
      text->count = std::move(std::get<PluralCount>(o.value));
    }
  }
  return LocalizedText(std::move(text));
}

LocalizedText Combine(std::vector<Piece> pieces) {
  return LocalizedText(std::make_shared<CombinedText>(std::move(pieces)));
}

std::string ParseLanguage(const qel::Context& ctx) { return ctx.language().value_or(""); }

}  // namespace qel::i18n
