#include "pkg/errors/errcode.h"

#include <gtest/gtest.h>

namespace qel::pkgerrors {
namespace {

TEST(ErrCodeTest, TextsAndErrorValue) {
  struct Case {
    int value;
    const char* text;
  } cases[] = {{0, "success"},
               {9, "server internal error"},
               {1, "server internal error"},
               {-3, "server internal error"}};
  for (const Case& c : cases) {
    ErrCode code(c.value);
    EXPECT_EQ(code.Error(), c.text) << c.value;
    errors::Error err = code;
    ASSERT_TRUE(err) << c.value;
    EXPECT_EQ(err.Text(), c.text);
    // It must never pass for an API code, or the envelope would report it.
    EXPECT_FALSE(err.node()->ApiCode().has_value());
  }
}

}  // namespace
}  // namespace qel::pkgerrors
