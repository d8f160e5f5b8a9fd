/*
 * Checks case folding and decimal parsing at the edges of what each accepts. The parser runs over
 * a table whose rejected inputs include a lone sign, doubled signs, blanks and a value one past
 * the 64-bit maximum.
 */
#include "framework/text/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qel::text {
namespace {

TEST(AsciiTest, CaseFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(EqualFold("Filter_Option.Source", "filter_option.source"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("\xc3\x84", "\xc3\xa4"));  // Ä and ä are not ASCII
  EXPECT_EQ(AsciiLower(".YAML"), ".yaml");
  EXPECT_EQ(std::string({AsciiUpper('a'), AsciiUpper('z'), AsciiUpper('-'), AsciiUpper('\xe4')}),
            "AZ-\xe4");
}

TEST(AsciiTest, DecimalIntegers) {
  struct Case {
    std::string_view in;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-5", true, -5},
      {"+7", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-5", false, 0},
      {"--5", false, 0},
      {"++5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"0x10", false, 0},
      {"1.5", false, 0},
      {"0,1", false, 0},
      {"abc", false, 0},
  };
  for (const Case& c : cases) {
    // No case wants 42, so a failed parse that wrote its output would show. For "1.5" the digit 1
    // is read before the fault, yet `v` must stay 42.
    std::int64_t v = 42;
    EXPECT_EQ(ParseDecimal(c.in, v), c.ok) << c.in;
    EXPECT_EQ(v, c.ok ? c.want : 42) << c.in;
  }
  // One above the 32-bit maximum: the limit follows the output type.
  std::int32_t small = 0;
  EXPECT_FALSE(ParseDecimal("2147483648", small));
}

}  // namespace
}  // namespace qel::text
