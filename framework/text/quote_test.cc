#include "framework/text/quote.h"

#include <gtest/gtest.h>

namespace qel::text {
namespace {

TEST(QuoteTest, EscapesLikeAQuotedString) {
  EXPECT_EQ(Quote("lang"), "\"lang\"");
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("\t\x7f"), "\"\\t\\x7f\"");
  EXPECT_EQ(Quote("语言"), "\"语言\"");
}

}  // namespace
}  // namespace qel::text
