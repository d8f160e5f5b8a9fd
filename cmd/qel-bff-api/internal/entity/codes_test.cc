/*
 * Checks the code table against the text catalogues: how backend codes convert, and that success
 * and the codes 200001 to 200040 have texts in English and Chinese. The suite's set-up registers
 * the languages and then the codes, once for both tests.
 */
#include "cmd/qel-bff-api/internal/entity/codes.h"

#include <gtest/gtest.h>

#include "pkg/languages/languages.h"
#include "framework/log/process_log.h"

namespace qel::app::entity {
namespace {

class CodesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The empty sink swallows what is logged while the load from a missing directory reports its
    // failure. The texts checked later therefore do not come from files there.
    log::SetSink([](std::string_view) {});
    languages::RegisterLanguages();
    ASSERT_FALSE(i18n::LoadCatalogue("/nonexistent/languages"));
    log::SetSink(nullptr);
    RegisterProgramCodes();
  }
};

TEST_F(CodesTest, BackendCodesConvert) {
  // 0 and 36 sit just outside the mirrored range 1-35, so they pin both of its ends.
  struct Case {
    int32_t backend;
    int64_t want;
    const char* english;
  } cases[] = {
      {1, 200001, "request parameter incorrect"},
      {13, 200013, "node not exists"},
      {35, 200035, "node tree level reach upper limit"},
      {0, 200009, "server internal error"},
      {36, 200009, "server internal error"},
      {99, 200009, "server internal error"},
      {-1, 200009, "server internal error"},
  };
  for (const Case& c : cases) {
    ErrorCode code = ConvertProtoErr2EntityErr(c.backend);
    EXPECT_EQ(code.value(), c.want) << c.backend;
    EXPECT_EQ(code.Error(), c.english) << c.backend;
  }
}

// Every program code must have its text in both program languages; a code
// whose key is missing from a catalogue would show the bare key to users.
TEST_F(CodesTest, EveryProgramCodeHasItsTexts) {
  std::vector<ErrorCode> codes = {kSucceed};
  for (int64_t v = 200001; v <= 200040; ++v) codes.emplace_back(v);
  for (ErrorCode code : codes) {
    i18n::LocalizedText text = code.Localized();
    EXPECT_EQ(text.DefaultText(), "") << code.value();
    EXPECT_NE(text.Render({"en"}), text.Id()) << code.value();
    EXPECT_NE(text.Render({"zh-CN"}), text.Id()) << code.value();
    EXPECT_EQ(text.Render({"zh-TW"}), text.Render({"zh-CN"})) << code.value();
  }
  EXPECT_EQ(kSucceed.Error(), "success");
  EXPECT_EQ(kUnmarshalResponseFailed.Error(), "unmarshal response data failed");
  EXPECT_EQ(kUnmarshalResponseFailed.value(), 200040);
  // 10000 lies outside the program's table, yet must read as success too.
  EXPECT_EQ(errors::ErrorCode(10000).Error(), "success");
  // A language no catalogue has falls to English.
  EXPECT_EQ(kNodeNotExists.Localized().Render({"fr"}), "node not exists");
}

}  // namespace
}  // namespace qel::app::entity
