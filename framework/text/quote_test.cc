#include "framework/text/quote.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

namespace qel::text {
namespace {

TEST(QuoteTest, EscapesLikeAQuotedString) {
  EXPECT_EQ(Quote("lang"), "\"lang\"");
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("\t\x7f"), "\"\\t\\x7f\"");
  EXPECT_EQ(Quote("语言"), "\"语言\"");
  EXPECT_EQ(Quote("\a\b\f\v\r<&>\xff"), "\"\\a\\b\\f\\v\\r<&>\xff\"");
}

// Answers escape more than log lines do; both turn invalid UTF-8 into U+FFFD.
TEST(JsonStringTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;      // answers
    std::string want_log;  // log lines
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")", R"("<>&")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xe4\xb8\xad\xf0\x9f\x98\x80\"",
       "\"\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an
      // overlong form, a surrogate and a byte that never starts a sequence.
      {"a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out = "x";  // appends after what is there
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << "input: " << c.in;
    std::string log;
    AppendJsonString(log, c.in, JsonStyle::kLog);
    EXPECT_EQ(log, c.want_log) << "input: " << c.in;
    for (const std::string& json : {c.want, c.want_log}) {
      boost::system::error_code ec;
      boost::json::value back = boost::json::parse(json, ec);
      EXPECT_TRUE(!ec && back.is_string()) << json;
    }
  }
}

}  // namespace
}  // namespace qel::text
