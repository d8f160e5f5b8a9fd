// Localized texts and the message catalogue they render from: a text is a
// message id with an optional default text, template data and plural count,
// rendered for an Accept-Language style list of languages.
//
// LoadCatalogue, RegisterProgramCatalogue and SetDefaultLocalizer run on the
// start-up path before any request; afterwards the catalogue is immutable and
// LocalizedText values may be copied and rendered from any number of threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "framework/context/context.h"
#include "framework/errors/error.h"

namespace qel::i18n {

// Integers count and print as numbers; bool is neither.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

class TemplateValue;
// Named values substituted for {{.Name}} in a catalogue text.
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;

// The count that selects a plural form. A text count is kept as written so
// that "1.0" selects by its visible fraction digits; a text that is not a
// number makes the rendering fall back to the default text.
class PluralCount {
 public:
  using Value = std::variant<int64_t, double, std::string>;

  template <Integer T>
  PluralCount(T v) : value_(static_cast<int64_t>(v)) {}
  template <std::floating_point T>
  PluralCount(T v) : value_(static_cast<double>(v)) {}
  PluralCount(std::string v) : value_(std::move(v)) {}
  PluralCount(const char* v) : value_(std::string(v)) {}

  const Value& value() const { return value_; }
  // The count as template text: integers in decimal, floats in their
  // shortest form, text unchanged.
  std::string Text() const;

 private:
  Value value_;
};

struct TextOption;
struct Piece;

// A text shown to a user: rendered from the catalogue for the caller's
// languages, falling back to its default text (or its id) whenever the
// catalogue cannot give one. Copies share one immutable implementation.
class LocalizedText {
 public:
  class Impl;

  // An empty ordinary text (id ""); renders as "".
  LocalizedText();

  // The text rendered for a list of language strings, each an
  // Accept-Language value; an empty list or an empty first string means the
  // default localizer. Never fails: falls back to the default text or id
  // (which is all a text renders before LoadCatalogue).
  std::string Render(const std::vector<std::string>& languages) const;
  // Render for the language value the context carries ("" when none).
  std::string RenderOfContext(const qel::Context& ctx) const;
  // The default text if not empty, else the id; no catalogue lookup. A
  // combined text joins the String() of its pieces.
  std::string String() const;

  // Fields of an ordinary text; a combined text has an empty id, no default
  // text, no template data and no count.
  const std::string& Id() const;
  const std::string& DefaultText() const;
  // Absent (nullptr) when the text was made without template data.
  const TemplateData* GetTemplateData() const;
  const std::optional<PluralCount>& GetPluralCount() const;
  bool IsCombined() const;

  explicit LocalizedText(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// One template value: text, a number, or a LocalizedText rendered for the
// same languages as the text that holds it.
class TemplateValue {
 public:
  using Value = std::variant<std::string, int64_t, double, LocalizedText>;

  TemplateValue(std::string v) : value_(std::move(v)) {}
  TemplateValue(std::string_view v) : value_(std::string(v)) {}
  TemplateValue(const char* v) : value_(std::string(v)) {}
  TemplateValue(LocalizedText v) : value_(std::move(v)) {}
  template <Integer T>
  TemplateValue(T v) : value_(static_cast<int64_t>(v)) {}
  template <std::floating_point T>
  TemplateValue(T v) : value_(static_cast<double>(v)) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// An option of NewLocalizedText.
struct TextOption {
  struct DefaultText {
    std::string text;
  };
  std::variant<DefaultText, TemplateData, PluralCount> value;
};

TextOption WithDefaultText(std::string text);
TextOption WithTemplateData(TemplateData data);
TextOption WithPluralCount(PluralCount count);

// Makes an ordinary text; options apply in order, a later one of the same
// kind replacing an earlier one.
LocalizedText NewLocalizedText(std::string id, std::vector<TextOption> options);
template <std::convertible_to<TextOption>... Options>
LocalizedText NewLocalizedText(std::string id, Options&&... options) {
  return NewLocalizedText(std::move(id),
                          std::vector<TextOption>{TextOption(std::forward<Options>(options))...});
}

// A piece of a combined text: a LocalizedText, or fixed text shown as is.
struct Piece {
  Piece(LocalizedText t) : value(std::move(t)) {}
  Piece(std::string s) : value(std::move(s)) {}
  Piece(std::string_view s) : value(std::string(s)) {}
  Piece(const char* s) : value(std::string(s)) {}
  std::variant<LocalizedText, std::string> value;
};

// A text whose rendering is its pieces rendered in order, with no separator.
LocalizedText Combine(std::vector<Piece> pieces);

// The language value the request context carries, or "".
std::string ParseLanguage(const qel::Context& ctx);

// A catalogue compiled into the binary: file names ("locale.<tag>.toml") and
// contents. The bytes live in static storage.
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};
struct EmbeddedFileSet {
  std::vector<EmbeddedFile> files;
};

// Adds a program catalogue; it loads after the framework catalogue and the
// languages directory, so its texts win. Call before LoadCatalogue.
void RegisterProgramCatalogue(EmbeddedFileSet files);

// Builds the catalogue: the framework catalogue, then the catalogue files
// under `directory` (default: "languages" under the working directory), then
// the registered program catalogues; finally the default localizer is set to
// English. Only a broken framework catalogue is an error; the process must
// not serve with it. Directory and program catalogue failures are logged.
qel::errors::Error LoadCatalogue();
qel::errors::Error LoadCatalogue(const std::filesystem::path& directory);

// Replaces the localizer used when a request names no language, from an
// Accept-Language style value (the `lang` setting). Call after LoadCatalogue.
void SetDefaultLocalizer(std::string_view accept_language_value);

// The catalogue's languages in the order each was first added.
std::vector<std::string> CatalogueLanguages();

// Identifies the catalogue and default localizer in force: while it stays the
// same, a text renders the same for the same language list, so renderings may
// be kept. Null before LoadCatalogue; a new value after each LoadCatalogue or
// SetDefaultLocalizer.
const void* RenderStamp();

}  // namespace qel::i18n
