#include "framework/text/base64.h"

#include <gtest/gtest.h>

namespace qel::text {
namespace {

TEST(Base64Test, StandardVectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendBase64(out, in);
    EXPECT_EQ(out, want);
    Base64Decoded back = DecodeBase64(want);
    EXPECT_TRUE(back.ok()) << want;
    EXPECT_EQ(back.bytes, in);
  }
}

// A fault keeps the whole groups before it and says where it lies.
TEST(Base64Test, FaultsKeepTheGroupsBeforeThem) {
  struct Case {
    std::string in;
    std::string bytes;
    std::size_t bad_at;
  } cases[] = {
      {"Zm9v!!!!", "foo", 4},           // a valid group, then four characters outside the alphabet
      {"!m9v", "", 0},                  // the first character is outside the alphabet
      {"Zm9vZg", "foo", 4},             // an unpadded final group
      {"Zg=", "", 3},                   // padding cut short
      {"Z===", "", 1},                  // padding too early
      {"Zg=a", "", 2},                  // a lone '=' where "==" belongs
      {"Zg==Zg==", "f", 4},             // data after the padding
      {"Zm9vYmE=x", "fooba", 8},        // data after the final padding
      {"Zm9v\r\nYmFy!", "foobar", 10},  // line breaks are skipped, offsets count them
  };
  for (const Case& c : cases) {
    Base64Decoded r = DecodeBase64(c.in);
    EXPECT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.bytes, c.bytes) << c.in;
    EXPECT_EQ(r.bad_at, c.bad_at) << c.in;
    EXPECT_EQ(r.ErrorText(), "illegal base64 data at input byte " + std::to_string(c.bad_at));
  }
  Base64Decoded breaks = DecodeBase64("Zm9v\r\nYmFy\n");
  EXPECT_TRUE(breaks.ok());
  EXPECT_EQ(breaks.bytes, "foobar");
  EXPECT_EQ(breaks.ErrorText(), "");
}

}  // namespace
}  // namespace qel::text
