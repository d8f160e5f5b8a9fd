/*
 * Checks list mapping on empty input and on a short list, including how storage is reserved.
 */
#include "framework/utils/slices/slices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::slices {
namespace {

TEST(IntoTest, EmptyInputGivesAbsentListWithoutCallingTheFunction) {
  int calls = 0;
  auto out = Into(std::vector<int>{}, [&](int v) {
    ++calls;
    return v;
  });
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(calls, 0);
}

TEST(IntoTest, MapsInOrderIntoAListReservedOnce) {
  std::vector<int> in{3, 1, 2};
  auto out = Into(in, [](int v) { return std::to_string(v * 10); });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<std::string>{"30", "10", "20"}));
  // Growth by doubling would go through 1, 2 and 4, so a capacity of 3 points to one reservation.
  EXPECT_EQ(out->capacity(), in.size());
}

}  // namespace
}  // namespace qel::slices
