/*
 * Checks the splitting into pairs, the decoding of one part and the lookup by name against literal
 * query texts.
 */
#include "framework/text/query.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qel::text {
namespace {

TEST(QueryTest, PairsInOrderAndDecoding) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // "&&" yields no pair, "=v" yields an empty key, and returning false at "stop" keeps "after" out
  // of the list.
  ForEachQueryPair("a=1&&b&c=x+y%21&=v&a=2&stop&after",
                   [&](std::string_view k, std::string_view v) {
                     pairs.emplace_back(k, v);
                     return k != "stop";
                   });
  EXPECT_EQ(pairs,
            (std::vector<std::pair<std::string, std::string>>{
                {"a", "1"}, {"b", ""}, {"c", "x+y%21"}, {"", "v"}, {"a", "2"}, {"stop", ""}}));
  EXPECT_EQ(DecodeQueryPart("x+y%21%2B"), "x y!+");
  EXPECT_EQ(DecodeQueryPart("plain"), "plain");
  EXPECT_EQ(DecodeQueryPart("%zz"), std::nullopt);
  EXPECT_EQ(DecodeQueryPart("%4"), std::nullopt);
}

TEST(QueryTest, FirstValueThatDecodes) {
  struct Case {
    std::string_view query;
    // nullopt means that no pair gave a value, which differs from the "" of a key without '='.
    std::optional<std::string> want;
  } cases[] = {
      {"nodeIds=a,b&nodeIds=c", "a,b"},
      {"x=1&node%49ds=%20a+", " a "},
      // A pair whose key or value does not decode is passed over.
      {"nodeIds=%zz&nodeIds=b", "b"},
      {"node%zzIds=a&nodeIds=b", "b"},
      {"nodeIds", ""},
      {"nodeids=a", std::nullopt},
      {"", std::nullopt},
  };
  // The query is printed on failure because all cases share this one assertion.
  for (const Case& c : cases) EXPECT_EQ(QueryValue(c.query, "nodeIds"), c.want) << c.query;
}

}  // namespace
}  // namespace qel::text
