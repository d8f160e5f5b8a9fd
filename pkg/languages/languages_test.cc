/*
 * Checks which catalogue supplies a text when the framework, the program and a languages directory
 * all offer some. The suite loads all three once into process-wide state, and the fixture's tests
 * render against that. The last test looks at the compiled-in files directly and needs no loading.
 */
#include "pkg/languages/languages.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "framework/i18n/dictionary/dictionary.h"
#include "framework/log/process_log.h"

namespace qel::languages {
namespace {

namespace fs = std::filesystem;
using i18n::LocalizedText;
using i18n::NewLocalizedText;
namespace dictionary = i18n::dictionary;

// The catalogues as the program loads them, plus a languages directory that
// adds a language and tries to override one framework and one program text.
class LanguagesTest : public ::testing::Test {
 protected:
  // Registration has to come before LoadCatalogue, which reads the registered catalogues. The
  // directory files must be complete by then too; each temporary stream closes at the end of its
  // statement.
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/languages_test_XXXXXX";
    dir_ = new fs::path(mkdtemp(tmpl));
    std::ofstream(*dir_ / "locale.en.toml")
        << "Succeed = \"directory success\"\nNoAccessPermissionError = \"access says no\"\n";
    std::ofstream(*dir_ / "locale.ja.toml") << "NodeNotExists = \"ノードが存在しません\"\n";
    // Drops the log lines written while loading; nullptr afterwards takes this sink out again.
    log::SetSink([](std::string_view) {});
    RegisterLanguages();
    ASSERT_FALSE(i18n::LoadCatalogue(*dir_));
    log::SetSink(nullptr);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static fs::path* dir_;
};
fs::path* LanguagesTest::dir_ = nullptr;

// The program's texts beat the directory's, which beat the framework's: "directory success" loses
// to "success", while "access says no" replaces the framework's text.
TEST_F(LanguagesTest, RendersEachLanguageFromTheRightCatalogue) {
  struct Case {
    const char* name;
    LocalizedText text;
    // One entry may be a whole weighted list, as in "zh-CN,zh;q=0.9,en;q=0.8".
    std::vector<std::string> languages;
    const char* want;
  } cases[] = {
      {"program text, en", NewLocalizedText("NodeNotExists"), {"en-US"}, "node not exists"},
      {"weighted list picks Simplified",
       NewLocalizedText("NodeNotExists"),
       {"zh-CN,zh;q=0.9,en;q=0.8"},
       "节点不存在"},
      {"zh-Hans-CN", NewLocalizedText("NodeNotExists"), {"zh-Hans-CN"}, "节点不存在"},
      {"zh-TW gets the program's Simplified text",
       NewLocalizedText("NodeNotExists"),
       {"zh-TW"},
       "节点不存在"},
      {"zh-TW gets the framework's Traditional text",
       dictionary::NoAccessPermissionError(),
       {"zh-HK"},
       "無訪問權限"},
      {"fr falls to English", NewLocalizedText("ContractNotExists"), {"fr"}, "contract not exists"},
      {"Succeed is the program's", dictionary::Succeed(), {"en"}, "success"},
      {"Succeed in Traditional", dictionary::Succeed(), {"zh-TW"}, "成功"},
      {"ServerInternalError is the program's",
       dictionary::ServerInternalError(),
       {"zh"},
       "服务器内部错误"},
      {"directory overrides a framework text",
       dictionary::NoAccessPermissionError(),
       {"en"},
       "access says no"},
      {"directory adds a language",
       NewLocalizedText("NodeNotExists"),
       {"ja"},
       "ノードが存在しません"},
      {"added language lacks the id: the id",
       NewLocalizedText("ContractNotExists"),
       {"ja"},
       "ContractNotExists"},
      {"plural one", NewLocalizedText("TooLong", i18n::WithPluralCount(1)), {"en"}, "too long"},
      {"plural other",
       NewLocalizedText("TooLong", i18n::WithPluralCount(5)),
       {"en"},
       "too long, can not more than 5"},
      {"combined",
       i18n::Combine({dictionary::ServerInternalError(), ":", "dial tcp: refused"}),
       {"zh-CN"},
       "服务器内部错误:dial tcp: refused"},
      {"detail template",
       NewLocalizedText("RequestParameterIncorrectWithDetail",
                        i18n::WithTemplateData({{"Detail", "id"}})),
       {"zh-CN"},
       "请求参数错误: id"},
  };
  // Two fallbacks differ. "fr" has no catalogue and gets the English text, but "ja" exists through
  // the directory file, so an id it lacks renders as the id itself and not in English. For
  // plurals, a count of 1 gives "too long" and 5 gives "too long, can not more than 5".
  for (const Case& c : cases) {
    EXPECT_EQ(c.text.Render(c.languages), c.want) << c.name;
  }
  // String() takes no language and gives "succeed", not the program's "success".
  EXPECT_EQ(dictionary::Succeed().String(), "succeed");
}

TEST_F(LanguagesTest, ConfiguredDefaultLanguage) {
  // The default is shared by the whole process, so the test ends by setting it to "en" for those
  // that follow.
  i18n::SetDefaultLocalizer("zh-CN");
  // The background context names no language, so the default decides; the explicit "en" in the
  // next check overrides it.
  EXPECT_EQ(NewLocalizedText("NodeNotExists").RenderOfContext(Context::Background()), "节点不存在");
  EXPECT_EQ(NewLocalizedText("NodeNotExists").Render({"en"}), "node not exists");
  i18n::SetDefaultLocalizer("en");
  EXPECT_EQ(NewLocalizedText("NodeNotExists").RenderOfContext(Context::Background()),
            "node not exists");
}

TEST(ProgramCatalogueFilesTest, TraditionalIsACopyOfSimplified) {
  std::map<std::string, std::string_view> files;
  for (const i18n::EmbeddedFile& f : ProgramCatalogueFiles().files)
    files[std::string(f.name)] = f.data;
  // Checked before any lookup with [], which would add an entry for a missing name.
  ASSERT_EQ(files.size(), 3u);
  ASSERT_TRUE(files.count("locale.en.toml"));
  // Were both Chinese files missing, the comparison below would find two empty views equal and
  // pass; this check rules that out.
  ASSERT_FALSE(files["locale.zh-Hans.toml"].empty());
  EXPECT_EQ(files["locale.zh-Hant.toml"], files["locale.zh-Hans.toml"]);
}

}  // namespace
}  // namespace qel::languages
