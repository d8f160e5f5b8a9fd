/*
 * Checks, byte for byte, the JSON envelope that WriteResponse and WriteError put into a
 * RequestContext. The suite registers the languages and the program codes once; each test then
 * builds a request in memory, hands it to a writer with an error and sometimes a record, and
 * compares the body as text. No server or socket takes part. The default localizer is shared
 * state, so the fixture sets it to "en" after each test.
 */
#include "cmd/qel-bff-api/internal/application/application.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cmd/qel-bff-api/internal/entity/codes.h"
#include "pkg/languages/languages.h"
#include "cmd/qel-bff-api/internal/types/node.h"
#include "framework/i18n/i18n.h"
#include "framework/log/process_log.h"

namespace qel::app::application {
namespace {

class WriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::SetSink([](std::string_view) {});
    languages::RegisterLanguages();
    // The path names no real directory, so the Chinese texts expected below cannot come from files
    // there.
    ASSERT_FALSE(i18n::LoadCatalogue("/nonexistent/languages"));
    entity::RegisterProgramCodes();
    log::SetSink(nullptr);
  }
  void TearDown() override { i18n::SetDefaultLocalizer("en"); }

  // nullopt leaves the header out altogether, which is how a test reaches the default language.
  // The 11 is Beast's form of HTTP/1.1.
  static rest::RequestContext Request(std::optional<std::string> accept_language) {
    rest::HttpRequest req{rest::http::verb::get, "/v1/nodes", 11};
    if (accept_language) req.set(rest::http::field::accept_language, *accept_language);
    return rest::RequestContext(std::move(req), Context::Background(), {});
  }
};

TEST_F(WriterTest, EnvelopeForEachKindOfError) {
  // The cases hold pointers to this record, so it must outlive the table.
  types::GetNodeTreeLevelResponse level{.level = 3};
  struct Case {
    std::string name;
    std::optional<std::string> accept_language;
    const types::GetNodeTreeLevelResponse* data;
    errors::Error err;
    std::string want;
  };
  // An empty error means success with code 0. Wrapping does not hide a code: "outer" around
  // "middle" around kContractNotExists still answers 200012. Code 123 has no entry, so the number
  // is kept and only the texts fall back to the internal error.
  const Case cases[] = {
      {"success without data",
       "en",
       nullptr,
       {},
       R"({"code":0,"message":"success","friendly_message":"success","data":null})"},
      {"success with data",
       "en",
       &level,
       {},
       R"({"code":0,"message":"success","friendly_message":"success","data":{"level":3}})"},
      {"api code for a Chinese caller", "zh-CN,zh;q=0.9,en;q=0.8", nullptr, entity::kNodeNotExists,
       R"({"code":200013,"message":"node not exists","friendly_message":"节点不存在","data":null})"},
      {"record kept beside an error", "en", &level, entity::kNodeNotExists,
       R"({"code":200013,"message":"node not exists","friendly_message":"node not exists",)"
       R"("data":{"level":3}})"},
      {"plain error hides its text", "en", nullptr, errors::Error::New("secret detail <b>"),
       R"({"code":200009,"message":"server internal error",)"
       R"("friendly_message":"server internal error","data":null})"},
      {"wrapped code", "en", nullptr,
       errors::Error::Wrap("outer", errors::Error::Wrap("middle", entity::kContractNotExists)),
       R"({"code":200012,"message":"contract not exists",)"
       R"("friendly_message":"contract not exists","data":null})"},
      {"code without entry", "zh-TW", nullptr, errors::ErrorCode(123),
       R"({"code":123,"message":"server internal error","friendly_message":"服务器内部错误",)"
       R"("data":null})"},
  };
  for (const Case& c : cases) {
    rest::RequestContext rc = Request(c.accept_language);
    WriteResponse(rc, c.data, c.err);
    // The HTTP status is 200 for errors too; callers learn the outcome from the code in the body.
    EXPECT_EQ(rc.response().result(), rest::http::status::ok) << c.name;
    EXPECT_EQ(rc.response()[rest::http::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ(rc.response().body(), c.want) << c.name;
  }
}

TEST_F(WriterTest, MissingLanguageUsesTheDefaultAndMessageStaysEnglish) {
  // With "en" as the default both texts would be equal, and the test could not tell which of them
  // follows the localizer.
  i18n::SetDefaultLocalizer("zh-CN");
  rest::RequestContext rc = Request(std::nullopt);
  // The record type is spelled out because a bare nullptr gives the template nothing to deduce it
  // from.
  WriteResponse<types::GetNodeResponse>(rc, nullptr, entity::kNodeNotExists);
  EXPECT_EQ(rc.response().body(),
            R"({"code":200013,"message":"node not exists","friendly_message":"节点不存在",)"
            R"("data":null})");
}

TEST_F(WriterTest, WriteErrorHasNoDataKey) {
  rest::RequestContext rc = Request("en");
  WriteError(rc, errors::Error::New("field \"node_id\" is not set"));
  EXPECT_EQ(rc.response().body(), R"({"code":200009,"message":"server internal error",)"
                                  R"("friendly_message":"server internal error"})");
}

}  // namespace
}  // namespace qel::app::application
