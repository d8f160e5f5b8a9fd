/*
 * Tests indexing records by a key, looking them up, joining a list of ids against the index, and
 * dropping repeated ids. The join test ties these together: its callback looks up an id and
 * decides whether a row comes out. The records must outlive the index.
 */
#include "framework/utils/slices/join.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::slices {
namespace {

struct Node {
  std::string id;
  std::string name;
};

TEST(JoinTest, IndexByIdLaterRecordWinsAndLookupMissesGiveNull) {
  std::vector<Node> nodes{{"a", "first"}, {"b", "b"}, {"a", "second"}};
  auto index = IndexBy(nodes, [](const Node& n) -> const std::string& { return n.id; });
  ASSERT_EQ(index.size(), 2u);
  ASSERT_NE(Lookup(index, "a"), nullptr);
  EXPECT_EQ(Lookup(index, "a")->name, "second");
  // Equal addresses show that the index points into `nodes` instead of holding copies.
  EXPECT_EQ(Lookup(index, "b"), &nodes[1]);
  EXPECT_EQ(Lookup(index, "missing"), nullptr);
}

TEST(JoinTest, IndexByProjectsMapValues) {
  std::map<std::string, Node> by_key{{"k1", {"n1", "x"}}, {"k2", {"n2", "y"}}};
  auto index = IndexBy(
      by_key, [](const Node& n) -> const std::string& { return n.id; },
      [](const auto& kv) -> const Node& { return kv.second; });
  ASSERT_NE(Lookup(index, "n2"), nullptr);
  EXPECT_EQ(Lookup(index, "n2")->name, "y");
  // Keys come from the projected node's id, so the map's own key finds nothing.
  EXPECT_EQ(Lookup(index, "k1"), nullptr);
}

TEST(JoinTest, JoinKeepsPageOrderAndLeavesOutRowsWithoutPartner) {
  std::vector<Node> nodes{{"n1", "one"}, {"n3", "three"}};
  auto index = IndexBy(nodes, [](const Node& n) -> const std::string& { return n.id; });
  std::vector<std::string> page{"n3", "n2", "n1", "n3"};
  std::vector<std::string> skipped;
  std::vector<std::string> rows;
  JoinInOrder(
      page,
      [&](const std::string& id) -> std::optional<std::string> {
        const Node* n = Lookup(index, id);
        // For n2 the empty optional adds no row, while the repeated n3 yields its row twice.
        if (n == nullptr) {
          skipped.push_back(id);
          return std::nullopt;
        }
        return n->name;
      },
      rows);
  EXPECT_EQ(rows, (std::vector<std::string>{"three", "one", "three"}));
  EXPECT_EQ(skipped, (std::vector<std::string>{"n2"}));
}

TEST(JoinTest, FirstOccurrencesKeepsOrderOfFirstAppearance) {
  std::vector<std::string> ids{"s", "t", "s", "t", "u", "s"};
  // The later s and t are dropped, so six ids shrink to three.
  EXPECT_EQ(FirstOccurrences(ids), (std::vector<std::string_view>{"s", "t", "u"}));
  EXPECT_TRUE(FirstOccurrences(std::vector<std::string>{}).empty());
}

}  // namespace
}  // namespace qel::slices
