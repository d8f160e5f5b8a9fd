// Pieces of the localisation library shared by its own sources and tests:
// catalogue texts as parsed templates, catalogue files, language lists and
// the process-wide catalogue state. Not for use outside framework/i18n.
//
// A Catalogue is immutable once built and safe to read from any thread.
#pragma once

#include <unicode/localematcher.h>
#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/errors/error.h"
#include "framework/i18n/i18n.h"

namespace qel::i18n::internal {

// The framework catalogue, generated from locales/ at build time.
EmbeddedFileSet FrameworkCatalogueFiles();

// A catalogue text parsed once at load. Only {{.Name}} (blanks allowed inside
// the braces) is understood; any other {{...}} makes the template broken, and
// executing a broken template fails like a missing name does.
class Template {
 public:
  static Template Parse(std::string_view source);

  // Appends the text with every name replaced by its value in `data`; false
  // when the template is broken or a name has no value.
  bool Execute(const std::map<std::string, std::string, std::less<>>& data, std::string& out) const;
  bool broken() const { return broken_; }

 private:
  struct Segment {
    bool is_name;
    std::string text;
  };
  std::vector<Segment> segments_;
  bool broken_ = false;
};

// One message: its templates by CLDR plural keyword ("one", "other", ...).
struct Message {
  std::vector<std::pair<std::string, Template>> forms;
  const Template* Form(std::string_view keyword) const;
};

// A parsed catalogue file: its language and its messages in file order.
struct CatalogueFile {
  std::string language;
  std::vector<std::pair<std::string, Message>> messages;
};

// Parses one catalogue file; `name` gives the language and format
// ("locale.<tag>.toml"). The error says what is wrong, without the file name.
errors::Result<CatalogueFile> ParseCatalogueFile(std::string_view name, std::string_view data);

// Entries of one Accept-Language value looked at; the rest are ignored, so a
// long header costs no more than a short one.
inline constexpr size_t kMaxAcceptLanguageEntries = 32;

// The languages of an Accept-Language value, best first: entries ordered by
// quality (stable for equal weights), q=0 and entries that do not parse left
// out. Only the first kMaxAcceptLanguageEntries entries count.
std::vector<icu::Locale> ParseAcceptLanguage(std::string_view value);

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct Language {
  std::string tag;
  icu::Locale locale;
  std::shared_ptr<const icu::PluralRules> rules;
  std::unordered_map<std::string, Message, StringHash, std::equal_to<>> messages;
};

// The message set: languages in the order first added, English the default.
class Catalogue {
 public:
  Catalogue();

  // Adds a parsed file's messages to its language, replacing same ids.
  void Add(CatalogueFile file);
  // Makes the language matcher; call once all files are added.
  errors::Error Finish();

  // The index of the language that best matches `desired` by CLDR rules;
  // English when nothing is close enough.
  size_t Match(const std::vector<icu::Locale>& desired) const;

  const std::vector<Language>& languages() const { return languages_; }
  size_t default_index() const { return 0; }
  // A number that differs between catalogues built by this process, so a
  // cache can tell whether its entries still belong to the live catalogue.
  uint64_t generation() const { return generation_; }

 private:
  std::vector<Language> languages_;
  std::optional<icu::LocaleMatcher> matcher_;
  uint64_t generation_;
};

// What renderings read: the catalogue and the default localizer's language.
struct State {
  std::shared_ptr<const Catalogue> catalogue;
  size_t default_language = 0;
};

// The live state, or nullptr before LoadCatalogue; lock-free to read.
const State* CurrentState();

}  // namespace qel::i18n::internal
