/*
 * Tests header parsing, templates, catalogue files and rendering, from single functions up to a
 * full load from a temporary directory. The published catalogue, the registered program sets and
 * the log sink are shared by the whole process, so tests that render from the catalogue first load
 * the one they need. Those loads also reset the default localizer to English. Expected
 * translations come from the framework catalogue unless a program set or a directory file
 * overrides them.
 */
#include "framework/i18n/i18n.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "framework/i18n/dictionary/dictionary.h"
#include "framework/i18n/internal.h"
#include "framework/log/process_log.h"

namespace qel::i18n {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Stands in for a program catalogue: it overrides one framework text and adds
// one of its own. The second set fails on its first file, so its later file
// (which would change "hello") must not load.
void RegisterTestPrograms() {
  // Registered sets are appended and stay for the life of the process. Registering again for each
  // test would load them repeatedly and break the expected "count=2" log line.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterProgramCatalogue({{
        {"locale.zh-Hans.toml", "Succeed = \"成功\"\n"},
        {"locale.en.toml", "Succeed = \"success\"\nProgramOnly = \"program text\"\n"},
    }});
    // Files load in name order, so "locale.aa.toml" comes first although it is listed second.
    RegisterProgramCatalogue({{
        {"locale.en.toml", "hello = \"from a broken set\"\n"},
        {"locale.aa.toml", "this is = = not toml\n"},
    }});
  });
}

// Collects log lines while it is in scope. The sink holds a pointer to this object, so the
// destructor must remove it before the members go away.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::string All() {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    // Lines are joined without a separator, so tests look for fragments rather than whole lines.
    for (const std::string& s : lines_) out += s;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A private directory under /tmp, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/i18n_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // Restores access to the top directory only; a test that locks a subdirectory must unlock it
    // itself. The error code overloads keep a failed cleanup from throwing out of the destructor.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void Write(const std::string& rel, const std::string& data) const {
    fs::create_directories((path_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the data is written out before a
    // test loads the file.
    std::ofstream(path_ / rel, std::ios::binary) << data;
  }

 private:
  fs::path path_;
};

// Loads the framework and program catalogues alone, by naming a directory that does not exist. An
// Error converts to true when set, so ASSERT_FALSE means the load succeeded.
void LoadWithoutDirectory() {
  RegisterTestPrograms();
  // Keeps the load's log lines out of the test output.
  LogCapture quiet;
  ASSERT_FALSE(LoadCatalogue("/nonexistent/languages"));
}

// Compares the parsed locales as language tags. In the fifth case "q=abc" and "q=2" are bad
// weights, "xx--bad" is no valid tag and "*" names no language, which leaves "en_US", read as
// "en-US". In the sixth, the blank items are skipped and ";q=1" has no tag.
TEST(AcceptLanguageTest, OrdersByQualityAndSkipsWhatDoesNotParse) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {"zh-CN,zh;q=0.9,en;q=0.8", {"zh-CN", "zh", "en"}},
      {"en;q=0.5, fr", {"fr", "en"}},
      {"en;q=0.8,zh;q=0.8,de", {"de", "en", "zh"}},
      {"fr;q=0, en", {"en"}},
      {"de;q=abc, xx--bad, en;q=2, *, en_US", {"en-US"}},
      {" , ;q=1,", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const icu::Locale& l : internal::ParseAcceptLanguage(c.value)) {
      UErrorCode status = U_ZERO_ERROR;
      got.push_back(l.toLanguageTag<std::string>(status));
    }
    EXPECT_EQ(got, c.want) << c.value;
  }
}

TEST(AcceptLanguageTest, LooksAtABoundedNumberOfEntries) {
  // Thousands of entries cost what the first few do; one past the bound is
  // not seen even with the best weight.
  std::string value;
  // Fills all places but one. The next entry, "de", takes the last place, and "zh" falls just
  // outside it in spite of its weight of 1.
  for (size_t i = 0; i + 1 < internal::kMaxAcceptLanguageEntries; ++i) value += "fr;q=0.1,";
  value += "de;q=0.5,zh;q=1";
  for (int i = 0; i < 5000; ++i) value += ",en-GB";
  std::vector<icu::Locale> got = internal::ParseAcceptLanguage(value);
  ASSERT_EQ(got.size(), internal::kMaxAcceptLanguageEntries);
  // With 500 against 100 for the "fr" entries, "de" sorts first; had "zh" been read, it would be
  // in front with 1000.
  EXPECT_STREQ(got.front().getLanguage(), "de");
}

// Only a dotted name between double braces is substituted. An unknown name, a missing dot, an
// unclosed brace or a pipe makes Execute return false.
TEST(TemplateTest, SubstitutesNamesAndFailsOnAnythingElse) {
  std::map<std::string, std::string, std::less<>> data = {{"Address", ":8080"}, {"n", "5"}};
  struct Case {
    const char* source;
    bool ok;
    const char* want;
  } cases[] = {
      {"listen on {{.Address}}", true, "listen on :8080"},
      {"{{ .n }}/{{.n}}", true, "5/5"},
      {"no names, } or { alone", true, "no names, } or { alone"},
      {"{{.Missing}}", false, ""},
      {"{{Address}}", false, ""},
      {"{{.Address", false, ""},
      {"{{.Address | printf}}", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(internal::Template::Parse(c.source).Execute(data, out), c.ok) << c.source;
    // Checked for failures too: the output must stay empty, without a partly rendered text.
    EXPECT_EQ(out, c.want) << c.source;
  }
}

// The file name has "zh-hant" in lower case and the language must come back as "zh-Hant". "B"
// keeps two forms, "one" and "other", because its description is not stored.
TEST(CatalogueFileTest, ReadsBothEntryForms) {
  auto file = internal::ParseCatalogueFile(
      "locale.zh-hant.toml", "A = \"a\"\n[B]\ndescription = \"d\"\none = \"b1\"\nother = \"bn\"\n");
  ASSERT_TRUE(file.ok()) << file.error.Text();
  EXPECT_EQ(file.value.language, "zh-Hant");
  ASSERT_EQ(file.value.messages.size(), 2u);
  EXPECT_EQ(file.value.messages[1].second.forms.size(), 2u);
}

// The name is examined before the contents, so the first "{}" is never parsed and an empty body is
// enough for the cases with a bad name. Only a fragment of the message is compared, which leaves
// the exact parser wording free.
TEST(CatalogueFileTest, RejectsBadFilesWithAClearReason) {
  struct Case {
    const char* name;
    const char* data;
    const char* error;
  } cases[] = {
      {"locale.en.toml", "A = \"unterminated\n", "line 1"},
      {"locale.en.json", "{}", "unsupported catalogue format \"json\""},
      {"locale.toml", "", "no language tag"},
      {"locale.not_a_tag!.toml", "", "invalid language tag"},
      {"locale.en.toml", "A = 3\n", "message \"A\": value must be a text or a table"},
      {"locale.en.toml", "[A]\nothr = \"x\"\n", "unknown field \"othr\""},
      {"locale.en.toml", "[A]\ndescription = \"only a note\"\n", "message \"A\" has no text"},
  };
  for (const Case& c : cases) {
    auto file = internal::ParseCatalogueFile(c.name, c.data);
    ASSERT_FALSE(file.ok()) << c.name << " " << c.data;
    EXPECT_THAT(file.error.Text(), HasSubstr(c.error));
  }
}

// Renders through the whole path: language matching, plural choice, substitution, then the
// fallback to the default text or id. Both "zh-TW" and "zh-HK" reach the traditional Chinese
// texts, while "zh-CN" reaches the simplified ones.
TEST(CatalogueTest, RendersPluralsTemplatesAndFallbacks) {
  LoadWithoutDirectory();
  // Wraps a text as template data of another, to show that the inner one is rendered in the outer
  // one's language.
  auto reason = [](LocalizedText t) {
    return NewLocalizedText("ServerInternalErrorBecause", WithTemplateData({{"reason", t}}));
  };
  // In the plural cases a count of 1 picks "one" in English, but Chinese has just "other" and so
  // shows the number. The text count "1.0" is not reduced to 1: it picks "other" and keeps its
  // decimal. A count that is no number gives the default text, or the id without one.
  struct Case {
    const char* name;
    LocalizedText text;
    std::string languages;
    std::string want;
  } cases[] = {
      {"leading blank kept", NewLocalizedText("CanNotBeEmpty"), "en", " can not be empty"},
      {"plural one", NewLocalizedText("TooLong", WithPluralCount(1)), "en", "too long"},
      {"plural other", NewLocalizedText("TooLong", WithPluralCount(5)), "en",
       "too long, can not more than 5"},
      {"zh has only other", NewLocalizedText("TooLong", WithPluralCount(1)), "zh-CN",
       "长度过长，不能超过1"},
      {"visible decimals", NewLocalizedText("TooShort", WithPluralCount("1.0")), "en",
       "too short，at least 1.0"},
      {"float count", NewLocalizedText("TooShort", WithPluralCount(2.5)), "en",
       "too short，at least 2.5"},
      {"count not a number",
       NewLocalizedText("TooLong", WithPluralCount("many"), WithDefaultText("too long!")), "en",
       "too long!"},
      {"count not a number, no default", NewLocalizedText("TooLong", WithPluralCount("x")), "en",
       "TooLong"},
      {"data without PluralCount",
       NewLocalizedText("TooLong", WithPluralCount(5), WithTemplateData({{"Other", 1}})), "en",
       "TooLong"},
      {"template data",
       NewLocalizedText("ServerStartWithListenAddr", WithTemplateData({{"Address", ":8888"}})),
       "zh-CN", "服务已启动，监听地址为 :8888"},
      {"unknown template name",
       NewLocalizedText("ServerStartWithListenAddr", WithTemplateData({{"Addr", ":1"}}),
                        WithDefaultText("server started")),
       "en", "server started"},
      {"nested text in the same language", reason(dictionary::NoAccessPermissionError()), "zh-TW",
       "服務內部錯誤，因爲: 無訪問權限"},
      {"combined", Combine({dictionary::ServerInternalError(), ":", std::string("boom")}), "zh-CN",
       "服务内部错误:boom"},
      {"unknown id with default", NewLocalizedText("Nope", WithDefaultText("nope!")), "en",
       "nope!"},
      {"unknown id", NewLocalizedText("Nope"), "zh-CN", "Nope"},
      {"program text wins", dictionary::Succeed(), "en", "success"},
      {"id only in English", NewLocalizedText("ProgramOnly", WithDefaultText("d")), "zh-CN", "d"},
      {"weights", dictionary::DatabaseOperationError(), "en;q=0.1, zh-TW", "數據庫操作失敗"},
      {"bad entries skipped", dictionary::DatabaseOperationError(), "xx--bad, zh-HK",
       "數據庫操作失敗"},
      {"nothing usable", dictionary::DatabaseOperationError(), "*", "database operation failed"},
      {"no catalogue language close", dictionary::DatabaseOperationError(), "fr",
       "database operation failed"},
  };
  for (const Case& c : cases) {
    // The languages go in as one list element, so a value with commas is parsed as a single header
    // with weights.
    EXPECT_EQ(c.text.Render({c.languages}), c.want) << c.name;
  }
}

// The order of the steps matters: the first checks need the English default set by the load, and
// the later ones the default changed in between.
TEST(CatalogueTest, LanguageListsAndTheDefaultLocalizer) {
  LoadWithoutDirectory();
  LocalizedText t = dictionary::NoAccessPermissionError();
  EXPECT_EQ(t.Render({}), "no access permission");
  // No "fr" catalogue is loaded here, so the second string decides.
  EXPECT_EQ(t.Render({"fr", "zh-CN"}), "无访问权限");
  // An empty first string means "no language named", whatever follows.
  EXPECT_EQ(t.Render({"", "zh-CN"}), "no access permission");
  EXPECT_EQ(t.RenderOfContext(Context::Background().WithLanguage("zh-TW")), "無訪問權限");

  // The default applies where no language is named, as with an empty list or a context without
  // one; naming "en" still gives English.
  SetDefaultLocalizer("zh-CN,en;q=0.5");
  EXPECT_EQ(t.Render({}), "无访问权限");
  EXPECT_EQ(t.RenderOfContext(Context::Background()), "无访问权限");
  EXPECT_EQ(t.Render({"en"}), "no access permission");
  // A named language that matches nothing falls to English, not the default.
  EXPECT_EQ(t.Render({"*"}), "no access permission");
  // An empty value parses to no locales and so puts the default back to English.
  SetDefaultLocalizer("");
  EXPECT_EQ(t.Render({}), "no access permission");
}

// Needs no loaded catalogue, since String() and the accessors read just what the text was made
// with.
TEST(CatalogueTest, StringAndFields) {
  EXPECT_EQ(dictionary::Succeed().String(), "succeed");
  EXPECT_EQ(NewLocalizedText("Id").String(), "Id");
  // "A" has no default text and shows its id, while "B" shows its default "b".
  EXPECT_EQ(
      Combine({NewLocalizedText("A"), "-", NewLocalizedText("B", WithDefaultText("b"))}).String(),
      "A-b");
  LocalizedText t = NewLocalizedText("X", WithTemplateData({{"k", "v"}}), WithPluralCount(3));
  EXPECT_EQ(t.Id(), "X");
  ASSERT_NE(t.GetTemplateData(), nullptr);
  EXPECT_EQ(t.GetTemplateData()->size(), 1u);
  ASSERT_TRUE(t.GetPluralCount().has_value());
  EXPECT_EQ(t.GetPluralCount()->Text(), "3");
  EXPECT_EQ(NewLocalizedText("Y").GetTemplateData(), nullptr);
  // A combined text without pieces still counts as combined, unlike an ordinary empty text.
  EXPECT_TRUE(Combine({}).IsCombined());
  EXPECT_EQ(ParseLanguage(Context::Background()), "");
  EXPECT_EQ(ParseLanguage(Context::Background().WithLanguage("zh")), "zh");
}

// Loads a tree that mixes good, broken and foreign files, then checks the log lines, the language
// order and which source wins for each message.
TEST(CatalogueTest, DirectoryWalkPrecedenceAndLogLines) {
  RegisterTestPrograms();
  TempDir dir;
  dir.Write("extra/locale.de.toml", "hello = \"hallo\"\n");
  // "bad" is a well-formed tag, so the failure comes from the missing value in the file's
  // contents.
  dir.Write("locale.bad.toml", "hello = \n");
  dir.Write("locale.en.json", "{}");
  dir.Write("locale.en.toml",
            "NoAccessPermissionError = \"no way\"\nSucceed = \"directory succeed\"\n");
  dir.Write("locale.fr.toml", "hello = \"bonjour\"\n");
  dir.Write("readme.toml", "");
  // A FIFO with a proper catalogue name: opening it for reading would hang the load, so it has to
  // be refused as not a regular file.
  ASSERT_EQ(mkfifo((dir.path() / "locale.zz.toml").c_str(), 0644), 0);

  LogCapture logs;
  ASSERT_FALSE(LoadCatalogue(dir.path()));
  std::string all = logs.All();
  const std::string root = dir.path().string();
  // Broken files add no language: "bad", "zz" and "aa" are absent from the list. "de" comes before
  // "fr" because the "extra" directory sorts ahead of the "locale." files.
  for (const std::string& want : std::vector<std::string>{
           "INFO load locale file succeed filename=locale.en.toml",
           "INFO found language file directory exists, scan files ... directory=" + root,
           "INFO found language file, try load ... filename=" + root + "/extra/locale.de.toml",
           "INFO load language file succeed filename=" + root + "/extra/locale.de.toml",
           "ERROR load language file failed filename=" + root + "/locale.bad.toml error=",
           "WARN [ignored]scan language file is not language] filename=locale.en.json",
           "WARN [ignored]scan language file is not language] filename=readme.toml",
           "ERROR load language file failed filename=" + root + "/locale.zz.toml error=",
           "INFO found language outer fs load ... count=2",
           "ERROR load outer entries failed error=\"load locale file \\\"locale.aa.toml\\\" "
           "failed: ",
           "INFO now application has this languages languages=\"[en zh-Hans zh-Hant de fr]\"",
       }) {
    EXPECT_THAT(all, HasSubstr(want));
  }
  EXPECT_THAT(CatalogueLanguages(), ElementsAre("en", "zh-Hans", "zh-Hant", "de", "fr"));

  // "Succeed" is set by both the directory and the first program set, and the program set wins.
  // "NoAccessPermissionError" shows the directory replacing the framework text. English "hello"
  // renders as its id, because the set that defines it stops at its first file.
  struct Case {
    LocalizedText text;
    const char* language;
    const char* want;
  } cases[] = {
      {NewLocalizedText("hello"), "fr-CA", "bonjour"},
      {NewLocalizedText("hello"), "de", "hallo"},
      // The added language lacks the id: default text or id, never English.
      {dictionary::NoAccessPermissionError(), "fr", "no access permission"},
      {NewLocalizedText("Because"), "fr", "Because"},
      {dictionary::NoAccessPermissionError(), "en", "no way"},
      {dictionary::Succeed(), "en", "success"},
      {NewLocalizedText("hello"), "en", "hello"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text.Render({c.language}), c.want) << c.text.Id() << " " << c.language;
  }
}

// Removes all permissions from a subdirectory so that listing it fails. The load must still
// succeed and leave a warning.
TEST(CatalogueTest, UnreadableDirectoryIsLoggedAndSkipped) {
  // Root can list the directory whatever its mode, so the failure could not be produced.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  RegisterTestPrograms();
  TempDir dir;
  dir.Write("locked/locale.de.toml", "hello = \"hallo\"\n");
  fs::permissions(dir.path() / "locked", fs::perms::none);
  LogCapture logs;
  ASSERT_FALSE(LoadCatalogue(dir.path()));
  EXPECT_THAT(logs.All(), HasSubstr("WARN [ignored]scan language file failed error="));
  // Lets the TempDir destructor delete the file inside.
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
}

// Four threads render from one published catalogue, two in English and two in traditional Chinese,
// 2000 times each. A mix-up between languages or counts would show as a wrong string.
TEST(CatalogueTest, RendersFromManyThreads) {
  // Finishes before the threads start, as loading belongs to the start-up path.
  LoadWithoutDirectory();
  std::vector<std::thread> threads;
  // Threads count mismatches here, and the single check after the joins reports them.
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&wrong, i] {
      const std::string lang = i % 2 ? "zh-TW" : "en-US";
      const std::string want = i % 2 ? "長度過長，不能超過7" : "too long, can not more than 7";
      for (int n = 0; n < 2000; ++n) {
        if (NewLocalizedText("TooLong", WithPluralCount(7)).Render({lang}) != want) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qel::i18n
