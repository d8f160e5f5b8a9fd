#include "framework/logx/logx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "framework/log/process_log.h"

namespace qel::logx {
namespace {

// Whatever bytes a request brings into a line, a JSON line stays JSON: bytes
// that are not UTF-8 become U+FFFD, valid text is kept as it is.
TEST(LogxTest, JsonLineWithInvalidUtf8ParsesAsJson) {
  Options options;
  options.encoding = Encoding::kJson;
  options.service_name = "svc";
  logx::Setup(options);
  std::string line;
  SetSink([&](std::string_view l) { line = l; });
  Write(Level::kError, nullptr, "bad \xff\xfe byte\x80 <&> 语言\t",
        {{"path", "/v1/node?\xc3("}, {"k\xe2\x82", "v"}});
  SetSink(nullptr);
  logx::Setup({});
  ASSERT_TRUE(line.ends_with("}\n")) << line;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  ASSERT_FALSE(ec) << line;
  boost::json::object& o = v.as_object();
  EXPECT_EQ(o["level"].as_string(), "error");
  EXPECT_EQ(o["content"].as_string(), "bad \xef\xbf\xbd\xef\xbf\xbd byte\xef\xbf\xbd <&> 语言\t");
  EXPECT_EQ(o["service"].as_string(), "svc");
  EXPECT_EQ(o["path"].as_string(), "/v1/node?\xef\xbf\xbd(");
  EXPECT_EQ(o["k\xef\xbf\xbd\xef\xbf\xbd"].as_string(), "v");
  // Log lines do not take the HTML-safe escapes of answers.
  EXPECT_NE(line.find("<&>"), std::string::npos) << line;
}

// The process log follows the level too; at severe only the line that
// explains a fatal end is left, and it still reaches standard error.
TEST(LogxDeathTest, SevereKeepsOnlyTheFatalLineOfTheProcessLog) {
  using ::testing::AllOf;
  using ::testing::HasSubstr;
  using ::testing::Not;
  EXPECT_EXIT(
      {
        Options severe;
        severe.level = Level::kSevere;
        logx::Setup(severe);
        log::Error("an error line");
        log::Warn("a warning line");
        log::Fatal("the fatal line");
      },
      ::testing::ExitedWithCode(1),
      AllOf(HasSubstr("ERROR the fatal line"), Not(HasSubstr("an error line")),
            Not(HasSubstr("a warning line"))));
}

}  // namespace
}  // namespace qel::logx
