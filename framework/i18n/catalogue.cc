/*
 * Builds the message catalogue from TOML files and publishes it for readers. Files come from the
 * framework set, then a directory tree, then the registered program sets, and pass through
 * ParseCatalogueFile into Catalogue::Add, where a later message replaces an earlier one with the
 * same language and id. Finish then builds the language matcher, and the catalogue goes into a
 * State whose pointer is swapped in atomically. Readers load that pointer without a lock; changing
 * the default language publishes a new State instead of editing the current one.
 */
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unicode/localematcher.h>
#include <unicode/plurrule.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "framework/i18n/internal.h"
#include "framework/log/process_log.h"
#include "framework/text/quote.h"

namespace qel::i18n::internal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPluralKeywords[] = {"zero", "one", "two", "few", "many", "other"};

bool IsPluralKeyword(std::string_view k) {
  return std::find(std::begin(kPluralKeywords), std::end(kPluralKeywords), k) !=
         std::end(kPluralKeywords);
}

using text::Quote;

// Takes the tag between the last two dots of the base name and returns it in canonical form, so
// "locale.zh-hant.toml" gives "zh-Hant". Catalogue::Add compares tags as plain strings and relies
// on this to put differently written names of one language together.
errors::Result<std::string> LanguageOfFileName(std::string_view name) {
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  std::string_view base = name.substr(name.find_last_of('/') + 1);
  size_t format_dot = base.rfind('.');
  if (format_dot == std::string_view::npos) {
    return {{}, errors::Error::New("file name has no format extension")};
  }
  std::string_view format = base.substr(format_dot + 1);
  if (format != "toml") {
    return {{}, errors::Error::New(fmt::format("unsupported catalogue format {}", Quote(format)))};
  }
  // For a name such as ".toml" the dot is at 0, and format_dot - 1 would wrap and make rfind
  // search the whole name again.
  size_t lang_dot = format_dot == 0 ? std::string_view::npos : base.rfind('.', format_dot - 1);
  if (lang_dot == std::string_view::npos || lang_dot + 1 == format_dot) {
    return {{}, errors::Error::New("file name has no language tag")};
  }
  std::string tag(base.substr(lang_dot + 1, format_dot - lang_dot - 1));
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
  std::string canonical;
  if (U_SUCCESS(status) && !locale.isBogus()) canonical = locale.toLanguageTag<std::string>(status);
  // "und" is the tag for an undetermined language, so it cannot name a catalogue.
  if (U_FAILURE(status) || canonical.empty() || canonical == "und") {
    return {{}, errors::Error::New(fmt::format("invalid language tag {}", Quote(tag)))};
  }
  return {std::move(canonical), {}};
}

// Accepts two shapes: a plain text, stored as the single form "other", or a table with one text
// per plural keyword. One bad field rejects the message, and ParseCatalogueFile then rejects the
// whole file.
errors::Result<Message> ParseEntry(const std::string& id, const toml::node& node) {
  Message m;
  if (const toml::value<std::string>* text = node.as_string()) {
    m.forms.emplace_back("other", Template::Parse(text->get()));
    return {std::move(m), {}};
  }
  const toml::table* table = node.as_table();
  if (table == nullptr) {
    return {
        {},
        errors::Error::New(fmt::format("message {}: value must be a text or a table", Quote(id)))};
  }
  for (const auto& [key, value] : *table) {
    std::string_view k = key.str();
    // A note for translators: it is skipped before the type check and does not count as a form, so
    // a table holding nothing else fails below as having no text.
    if (k == "description") continue;
    if (!IsPluralKeyword(k)) {
      return {{},
              errors::Error::New(fmt::format("message {}: unknown field {}", Quote(id), Quote(k)))};
    }
    const toml::value<std::string>* text = value.as_string();
    if (text == nullptr) {
      return {{},
              errors::Error::New(
                  fmt::format("message {}: field {} must be a text", Quote(id), Quote(k)))};
    }
    m.forms.emplace_back(std::string(k), Template::Parse(text->get()));
  }
  if (m.forms.empty()) {
    return {{}, errors::Error::New(fmt::format("message {} has no text", Quote(id)))};
  }
  return {std::move(m), {}};
}

// Source of the number each Catalogue takes when constructed; the atomic increment keeps two
// catalogues from sharing one.
std::atomic<uint64_t> next_generation{1};

// Every state ever published stays alive, so a reader that loaded the pointer
// just before a replacement never dangles. States are replaced only on the
// start-up path (and between tests), so this holds a handful at most.
std::vector<std::unique_ptr<const State>>& PublishedStates() {
  // Allocated once and not destroyed at exit, so the states outlive static destruction too.
  static auto* states = new std::vector<std::unique_ptr<const State>>();
  return *states;
}
std::atomic<const State*> current_state{nullptr};

void Publish(std::unique_ptr<const State> state) {
  // The release store pairs with the acquire load in CurrentState: a reader that sees the new
  // pointer also sees the finished State behind it. Moving the unique_ptr afterwards leaves the
  // State at the same address.
  current_state.store(state.get(), std::memory_order_release);
  PublishedStates().push_back(std::move(state));
}

// Being a function-local static, the list is created on first use, so registration also works from
// static initializers in other source files.
std::vector<EmbeddedFileSet>& ProgramCatalogues() {
  static auto* sets = new std::vector<EmbeddedFileSet>();
  return *sets;
}

// Sorts a copy, leaving the registered set as it was given.
std::vector<EmbeddedFile> ListFiles(const EmbeddedFileSet& set) {
  std::vector<EmbeddedFile> files = set.files;
  std::sort(files.begin(), files.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.name < b.name; });
  return files;
}

// Loads a compiled-in set in name order; stops at the first bad file and
// returns the error naming it.
errors::Error LoadFileSet(Catalogue& catalogue, const EmbeddedFileSet& set) {
  for (const EmbeddedFile& f : ListFiles(set)) {
    errors::Result<CatalogueFile> parsed = ParseCatalogueFile(f.name, f.data);
    if (!parsed.ok()) {
      return errors::Error::Wrap(
          fmt::format("load locale file {} failed: {}", Quote(f.name), parsed.error.Text()),
          parsed.error);
    }
    // Files merged before a bad one stay in the catalogue; the early return does not undo them.
    catalogue.Add(std::move(parsed.value));
    log::Info("load locale file succeed", {{"filename", std::string(f.name)}});
  }
  return {};
}

errors::Result<std::string> ReadFile(const fs::path& path) {
  std::error_code ec;
  // Checked before opening because fopen on a FIFO would block until a writer appears. Links are
  // followed here, so a link to a regular file can be read.
  if (!fs::is_regular_file(path, ec)) {
    std::string why = ec ? ec.message() : "not a regular file";
    return {{}, errors::Error::New(fmt::format("open {}: {}", path.string(), why))};
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return {
        {},
        errors::Error::New(fmt::format("open {}: {}", path.string(),
                                       std::error_code(errno, std::generic_category()).message()))};
  }
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // The error flag belongs to the stream, so it has to be read before fclose.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return {{}, errors::Error::New(fmt::format("read {}: read failed", path.string()))};
  return {std::move(data), {}};
}

// Loads one file found by the walk. A read or parse failure is logged and adds nothing to the
// catalogue, and the walk goes on with the next file.
void LoadDirectoryFile(Catalogue& catalogue, const fs::path& path) {
  const std::string full = path.string();
  log::Info("found language file, try load ...", {{"filename", full}});
  errors::Result<std::string> data = ReadFile(path);
  errors::Result<CatalogueFile> parsed;
  if (data.ok()) parsed = ParseCatalogueFile(path.filename().string(), data.value);
  // When the read failed, parsed is still empty and holds no error of its own, so the read error
  // is the one to report.
  errors::Error err = data.ok() ? parsed.error : data.error;
  if (err) {
    log::Error("load language file failed", {{"filename", full}, {"error", err.Text()}});
    return;
  }
  catalogue.Add(std::move(parsed.value));
  log::Info("load language file succeed", {{"filename", full}});
}

// Walks the tree in name order, depth first. Directory links are not
// followed, so a link loop cannot trap the walk; nothing here stops it.
void Walk(Catalogue& catalogue, const fs::path& path, bool is_root) {
  std::error_code ec;
  // The starting directory may itself be a link, so its status follows links; entries below it are
  // examined as links.
  fs::file_status st = is_root ? fs::status(path, ec) : fs::symlink_status(path, ec);
  if (ec) {
    log::Warn("[ignored]scan language file failed",
              {{"error", path.string() + ": " + ec.message()}});
    return;
  }
  if (fs::is_directory(st)) {
    std::vector<fs::path> children;
    fs::directory_iterator it(path, ec);
    // The error code is tested before each step, so a failure midway ends the listing; the entries
    // gathered until then are still visited.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) children.push_back(it->path());
    if (ec) {
      log::Warn("[ignored]scan language file failed",
                {{"error", path.string() + ": " + ec.message()}});
    }
    // Directory iteration has no fixed order. Sorting makes it repeatable which file wins when two
    // define the same message, and in which order languages are added.
    std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().native() < b.filename().native();
    });
    for (const fs::path& child : children) Walk(catalogue, child, false);
    return;
  }
  std::string base = path.filename().string();
  // The two patterns may share a dot, so "locale.toml" passes here and is then refused by
  // LanguageOfFileName for having no tag.
  if (!base.starts_with("locale.") || !base.ends_with(".toml")) {
    log::Warn("[ignored]scan language file is not language]", {{"filename", base}});
    return;
  }
  LoadDirectoryFile(catalogue, path);
}

std::string LanguageList(const Catalogue& catalogue) {
  std::string out = "[";
  for (const Language& l : catalogue.languages()) {
    // A size above 1 means a tag already follows the bracket, giving "[en fr]" with no stray
    // blank.
    if (out.size() > 1) out.push_back(' ');
    out += l.tag;
  }
  out.push_back(']');
  return out;
}

}  // namespace

// Checks the name before the contents, then turns each top-level key into a message id. The result
// is all or nothing: the first bad message discards the file, so callers never merge half of one.
errors::Result<CatalogueFile> ParseCatalogueFile(std::string_view name, std::string_view data) {
  errors::Result<std::string> language = LanguageOfFileName(name);
  if (!language.ok()) return {{}, language.error};
  CatalogueFile file;
  file.language = std::move(language.value);
  toml::table doc;
  try {
    doc = toml::parse(data, name);
  } catch (const toml::parse_error& e) {
    return {{},
            errors::Error::New(fmt::format("{} (line {}, column {})", e.description(),
                                           e.source().begin.line, e.source().begin.column))};
  } catch (const std::exception& e) {
    return {{}, errors::Error::New(e.what())};
  }
  for (const auto& [key, node] : doc) {
    std::string id(key.str());
    errors::Result<Message> m = ParseEntry(id, node);
    if (!m.ok()) return {{}, m.error};
    file.messages.emplace_back(std::move(id), std::move(m.value));
  }
  return {std::move(file), {}};
}

// English is added with no messages before any file is read, so languages_ is never empty and
// English comes first in it.
Catalogue::Catalogue() : generation_(next_generation.fetch_add(1)) { Add(CatalogueFile{"en", {}}); }

// Merges a file into its language, creating the language on first sight. Replacement is by whole
// message: a later file that gives only "other" for an id also drops the "one" form of the earlier
// message.
void Catalogue::Add(CatalogueFile file) {
  auto it = std::find_if(languages_.begin(), languages_.end(),
                         [&](const Language& l) { return l.tag == file.language; });
  if (it == languages_.end()) {
    Language lang;
    lang.tag = file.language;
    UErrorCode status = U_ZERO_ERROR;
    lang.locale = icu::Locale::forLanguageTag(lang.tag, status);
    // ICU calls do nothing when handed a status that already holds a failure, so it is cleared
    // before the rules are requested. If they cannot be made, rules stays unset.
    status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(lang.locale, status));
    if (U_SUCCESS(status)) lang.rules = std::move(rules);
    languages_.push_back(std::move(lang));
    // push_back may have reallocated the vector, so the iterator is taken afresh.
    it = languages_.end() - 1;
  }
  for (auto& [id, message] : file.messages) it->messages.insert_or_assign(id, std::move(message));
}

// Call after the last Add: the matcher covers the languages present at this moment.
errors::Error Catalogue::Finish() {
  UErrorCode status = U_ZERO_ERROR;
  icu::LocaleMatcher::Builder builder;
  // Added in languages_ order, which lets Match use the matcher's supported index directly as an
  // index into languages_.
  for (const Language& l : languages_) builder.addSupportedLocale(l.locale);
  builder.setDefaultLocale(&languages_[default_index()].locale);
  icu::LocaleMatcher matcher = builder.build(status);
  if (U_FAILURE(status)) {
    return errors::Error::New(fmt::format("build language matcher: {}", u_errorName(status)));
  }
  matcher_.emplace(std::move(matcher));
  return {};
}

// Returns the index of the language closest to the desired list. An empty list, a missing matcher,
// an ICU failure or no match all give the catalogue's own default, not the one chosen through
// SetDefaultLocalizer.
size_t Catalogue::Match(const std::vector<icu::Locale>& desired) const {
  if (desired.empty() || !matcher_) return default_index();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> it(desired.begin(),
                                                                          desired.end());
  icu::LocaleMatcher::Result result = matcher_->getBestMatchResult(it, status);
  int32_t index = result.getSupportedIndex();
  if (U_FAILURE(status) || index < 0 || static_cast<size_t>(index) >= languages_.size()) {
    return default_index();
  }
  return static_cast<size_t>(index);
}

// Null until the first Publish, so callers must check.
const State* CurrentState() { return current_state.load(std::memory_order_acquire); }

}  // namespace qel::i18n::internal

namespace qel::i18n {

using internal::Catalogue;
using internal::State;

void RegisterProgramCatalogue(EmbeddedFileSet files) {
  internal::ProgramCatalogues().push_back(std::move(files));
}

errors::Error LoadCatalogue() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // If the working directory cannot be determined, the relative path is used instead.
  return LoadCatalogue(ec ? std::filesystem::path("languages") : cwd / "languages");
}

errors::Error LoadCatalogue(const std::filesystem::path& directory) {
  auto catalogue = std::make_shared<Catalogue>();

  // An error here returns before Publish, so a state published earlier stays in force.
  if (errors::Error err = internal::LoadFileSet(*catalogue, internal::FrameworkCatalogueFiles())) {
    return err;
  }

  std::error_code ec;
  std::filesystem::file_status directory_status = std::filesystem::status(directory, ec);
  // A missing directory is not an error; the catalogue is then built from the compiled-in sets
  // alone.
  if (!ec && std::filesystem::exists(directory_status)) {
    log::Info("found language file directory exists, scan files ...",
              {{"directory", directory.string()}});
    internal::Walk(*catalogue, directory, true);
  }

  const std::vector<EmbeddedFileSet>& programs = internal::ProgramCatalogues();
  for (const EmbeddedFileSet& set : programs) {
    log::Info("found language outer fs load ...", {{"count", std::to_string(programs.size())}});
    // A failing set is logged and the next one still loads.
    if (errors::Error err = internal::LoadFileSet(*catalogue, set)) {
      log::Error("load outer entries failed", {{"error", err.Text()}});
    }
  }

  log::Info("now application has this languages",
            {{"languages", internal::LanguageList(*catalogue)}});

  if (errors::Error err = catalogue->Finish()) return err;
  auto state = std::make_unique<State>();
  // Read before the move below empties the pointer. Each load starts from the catalogue's default
  // again, so an earlier SetDefaultLocalizer choice does not carry over.
  state->default_language = catalogue->default_index();
  state->catalogue = std::move(catalogue);
  internal::Publish(std::move(state));
  return {};
}

// Does nothing before the first load. A value with no usable language, including an empty one,
// selects the catalogue's own default through Match.
void SetDefaultLocalizer(std::string_view accept_language_value) {
  const State* current = internal::CurrentState();
  if (current == nullptr) return;
  // Copies the current state and changes the copy, since readers may be using the published one.
  auto state = std::make_unique<State>(*current);
  state->default_language =
      current->catalogue->Match(internal::ParseAcceptLanguage(accept_language_value));
  internal::Publish(std::move(state));
}

// Published states are never freed, so no stamp is ever reused.
const void* RenderStamp() { return internal::CurrentState(); }

std::vector<std::string> CatalogueLanguages() {
  std::vector<std::string> out;
  if (const State* s = internal::CurrentState()) {
    for (const internal::Language& l : s->catalogue->languages()) out.push_back(l.tag);
  }
  return out;
}

}  // namespace qel::i18n
