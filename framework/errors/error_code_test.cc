/*
 * Checks the texts a code gives in several languages, that cached texts follow later changes, and
 * how a code is picked out of an error chain. The code dictionary and the default localizer belong
 * to the whole process, so what one test registers or sets is still there for the next. The tests
 * therefore register numbers of their own, and the one that changes the default localizer ends by
 * setting it to "en".
 */
#include "framework/errors/error_code.h"

#include <gtest/gtest.h>

#include "framework/log/process_log.h"

namespace qel::errors {
namespace {

// Only the framework catalogue: its own "Succeed" text is "succeed".
class ErrorCodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Discards whatever is logged while the catalogue loads.
    log::SetSink([](std::string_view) {});
    ASSERT_FALSE(i18n::LoadCatalogue("/nonexistent/languages"));
    log::SetSink(nullptr);
  }
};

TEST_F(ErrorCodeTest, TextsOfRegisteredAndUnknownCodes) {
  // This code has an entry, but its key has no text, so the key itself comes out in both
  // languages. Code 7 has no entry at all and gets the internal error text instead.
  RegisterCodes({{ErrorCode(424242), [] { return i18n::NewLocalizedText("NoSuchKey"); }}});
  struct Case {
    int64_t code;
    const char* english;
    const char* chinese;
  } cases[] = {
      {10000, "succeed", "成功"},
      {10002, "database operation failed", "数据库操作失败"},
      {10004, "unimplemented method", "未实现的功能"},
      {7, "server internal error", "服务内部错误"},
      {424242, "NoSuchKey", "NoSuchKey"},
  };
  for (const Case& c : cases) {
    ErrorCode code(c.code);
    EXPECT_EQ(code.Error(), c.english) << c.code;
    EXPECT_EQ(code.Localized().Render({"zh-CN"}), c.chinese) << c.code;
    Error err = code;
    EXPECT_EQ(err.Text(), c.english);
    EXPECT_EQ(err.node()->ApiCode(), c.code);
  }
}

// Rendered keeps texts per thread; each must still follow what decides them.
TEST_F(ErrorCodeTest, RenderedTextsFollowTheLanguageRegistrationsAndDefaultLocalizer) {
  const ErrorCode succeed(10000), unknown(7), replaced(424243);
  for (int round = 0; round < 2; ++round) {  // the second round is served from the cache
    EXPECT_EQ(succeed.Rendered(""), "succeed");
    EXPECT_EQ(succeed.Rendered("zh-CN,zh;q=0.9"), "成功");
    EXPECT_EQ(unknown.Rendered("zh-TW"), "服務內部錯誤");
    EXPECT_EQ(unknown.Rendered("fr"), "server internal error");
    EXPECT_EQ(unknown.Error(), "server internal error");
  }

  // The check after this registration leaves "成功" in the thread's cache under the same code and
  // language that the next registration changes, so a stale cache would show up there.
  RegisterCodes({{replaced, [] { return i18n::NewLocalizedText("Succeed"); }}});
  EXPECT_EQ(replaced.Rendered("zh-CN"), "成功");
  RegisterCodes({{replaced, [] { return i18n::NewLocalizedText("ServerInternalError"); }}});
  EXPECT_EQ(replaced.Rendered("zh-CN"), "服务内部错误");
  EXPECT_EQ(replaced.Error(), "server internal error");

  // The loop above has already cached a text for the empty language, which must now change.
  // Error() asks for "en" by name and so keeps its text.
  i18n::SetDefaultLocalizer("zh-Hant");
  EXPECT_EQ(unknown.Rendered(""), "服務內部錯誤");
  EXPECT_EQ(unknown.Error(), "server internal error");
  i18n::SetDefaultLocalizer("en");
  EXPECT_EQ(unknown.Rendered(""), "server internal error");
}

TEST_F(ErrorCodeTest, AsOrDefaultWalksTheChainOutermostFirst) {
  Error plain = Error::New("boom");
  struct Case {
    const char* name;
    Error err;
    // nullopt selects the call with one argument, which exercises the default of 10001. In the
    // "wrapped" case the walk passes two plain text nodes before it reaches 200012.
    std::optional<ErrorCode> fallback;
    int64_t want;
  } cases[] = {
      {"the code itself", ErrorCode(200013), std::nullopt, 200013},
      {"wrapped", Error::Wrap("logic: x", Error::Wrap("call", ErrorCode(200012))), std::nullopt,
       200012},
      {"no code, fallback", plain, ErrorCode(200009), 200009},
      {"no code, no fallback", plain, std::nullopt, 10001},
      {"absent error", Error(), ErrorCode(5), 5},
  };
  for (const Case& c : cases) {
    ErrorCode got = c.fallback ? AsOrDefault(c.err, *c.fallback) : AsOrDefault(c.err);
    EXPECT_EQ(got.value(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qel::errors
