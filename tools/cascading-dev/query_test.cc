// Paging and filters of the contract and node reads, over real gRPC.
#include <gtest/gtest.h>

#include "tools/cascading-dev/test_backend.h"

namespace qel::cascading_dev {
namespace {

using Stub = pb::CascadingModule::Stub;

// Fixed times make the newest-first order of contracts predictable:
// k4, k3, k2, k1, then the made connect contracts c-d, c-c, c-b, c-a.
constexpr const char* kSeed = R"(
current: a
nodes:
  - {id: r, realm: r.example, create_at: 2023-01-01T00:00:01Z}
  - {id: a, parent: r, realm: a.example, name: A, create_at: 2023-01-01T00:00:02Z}
  - {id: b, parent: r, realm: b.example, create_at: 2023-01-01T00:00:03Z}
  - {id: c, parent: a, realm: c.example, create_at: 2023-01-01T00:00:04Z}
  - {id: d, parent: a, realm: d.example, create_at: 2023-01-01T00:00:05Z}
contracts:
  - {id: k1, type: CrossNodeTrust, status: COMPLETED, source: a, target: b, audit: [r], create_at: 2024-01-01T00:00:01Z}
  - {id: k2, type: CrossNodeTrust, status: PENDING, source: a, target: c, audit: [r, b], create_at: 2024-01-01T00:00:02Z}
  - {id: k3, type: CrossNodeTrust, status: REJECTED, source: b, target: a, create_at: 2024-01-01T00:00:03Z}
  - {id: k4, type: 1, status: 9, source: c, target: d, audit: [b], create_at: 2024-01-01T00:00:04Z}
)";

// A parse error is reported here and the possibly incomplete seed is still returned, because the
// fatal ASSERT macros need a void function. When this check fails, later failures in the same test
// may only be its consequences.
Seed QuerySeed() {
  errors::Result<Seed> seed = ParseSeedYaml(kSeed);
  EXPECT_FALSE(seed.error) << seed.error.Text();
  return seed.value;
}

// The response order is kept, so comparing the result with a list checks the sorting as well as
// the selection.
std::vector<std::string> Ids(const pb::QueryContractsResponse& resp) {
  std::vector<std::string> ids;
  for (const auto& c : resp.contracts()) ids.push_back(c.id());
  return ids;
}

// Each row drives two methods with one filter: QueryContracts for the page and CountContracts for
// the number of matches. The eight contracts are the four listed in the seed plus one made for
// each node that has a parent. Rows only read, so they can share a backend and be reordered
// freely.
TEST(QueryContractsTest, PagesAndFiltersOnATableOfQueries) {
  TestBackend b(QuerySeed());
  struct Case {
    const char* name;
    // A limit of 0 means no limit rather than an empty page: offset 3 with limit 0 returns the
    // remaining five of eight contracts.
    int64_t offset, limit;
    // Plain ints let a row hold a number that has no enumerator, such as 42.
    std::vector<int> statuses, types;
    // Values within one list are alternatives, while different lists must all match. Sources a and
    // b with target a leave only k3: k1 and k2 start at a but point to b and c, and c-a and c-b
    // point to r. An empty list does not restrict anything.
    std::vector<std::string> sources, targets, audits, ids;
    // Newest first, even when ids are requested: the repeated k1 appears once and the unknown id
    // adds nothing.
    std::vector<std::string> want;
    // Matches before paging. Offset 1 and limit 1 over the four trust contracts k4, k3, k2, k1
    // return just k3, yet the total stays 4.
    int64_t total;
  } cases[] = {
      {"everything",
       0,
       0,
       {},
       {},
       {},
       {},
       {},
       {},
       {"k4", "k3", "k2", "k1", "c-d", "c-c", "c-b", "c-a"},
       8},
      {"middle page", 2, 3, {}, {}, {}, {}, {}, {}, {"k2", "k1", "c-d"}, 8},
      {"short last page", 6, 5, {}, {}, {}, {}, {}, {}, {"c-b", "c-a"}, 8},
      {"past the end", 9, 2, {}, {}, {}, {}, {}, {}, {}, 8},
      {"limit 0 from an offset",
       3,
       0,
       {},
       {},
       {},
       {},
       {},
       {},
       {"k1", "c-d", "c-c", "c-b", "c-a"},
       8},
      {"one type", 0, 0, {}, {pb::CrossNodeTrust}, {}, {}, {}, {}, {"k4", "k3", "k2", "k1"}, 4},
      {"statuses are alternatives",
       0,
       0,
       {pb::PENDING, pb::REJECTED},
       {},
       {},
       {},
       {},
       {},
       {"k3", "k2"},
       2},
      {"lists combine", 0, 0, {pb::COMPLETED}, {pb::CrossNodeTrust}, {}, {}, {}, {}, {"k1"}, 1},
      {"one source", 0, 0, {}, {}, {"a"}, {}, {}, {}, {"k2", "k1", "c-a"}, 3},
      {"sources and a target", 0, 0, {}, {}, {"a", "b"}, {"a"}, {}, {}, {"k3"}, 1},
      {"any listed audit node", 0, 0, {}, {}, {}, {}, {"b"}, {}, {"k4", "k2"}, 2},
      {"audit and status", 0, 0, {pb::PENDING}, {}, {}, {}, {"r"}, {}, {"k2"}, 1},
      {"ids, one contract each",
       0,
       0,
       {},
       {},
       {},
       {},
       {},
       {"k1", "c-c", "nope", "k1"},
       {"k1", "c-c"},
       2},
      {"an empty id matches nothing", 0, 0, {}, {}, {}, {}, {}, {""}, {}, 0},
      {"a page of a filtered list", 1, 1, {}, {pb::CrossNodeTrust}, {}, {}, {}, {}, {"k3"}, 4},
      {"status number without a name", 0, 0, {42}, {}, {}, {}, {}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    // A new request per row is needed because the add calls below append; a reused one would carry
    // over the filters of earlier rows.
    pb::QueryContractsRequest req;
    req.mutable_paging_config()->set_offset(c.offset);
    req.mutable_paging_config()->set_limit(c.limit);
    pb::ContractFilterOption* f = req.mutable_filter_option();
    // The cast sends an unnamed number as it is, and the backend is expected to answer with an
    // empty list, not a refusal.
    for (int s : c.statuses) f->add_status_filters(static_cast<pb::ContractStatus>(s));
    for (int t : c.types) f->add_type_filters(static_cast<pb::ContractType>(t));
    for (const auto& s : c.sources) f->add_source_node_filters(s);
    for (const auto& t : c.targets) f->add_target_node_filters(t);
    for (const auto& a : c.audits) f->add_audit_node_filters(a);
    for (const auto& i : c.ids) f->add_contract_id_filters(i);
    pb::QueryContractsResponse resp;
    ASSERT_TRUE(b.Call(&Stub::QueryContracts, req, &resp).ok()) << c.name;
    EXPECT_EQ(Ids(resp), c.want) << c.name;
    // The count is the size of this page, unlike the total checked next.
    EXPECT_EQ(resp.count(), static_cast<int64_t>(c.want.size())) << c.name;
    EXPECT_EQ(resp.total(), c.total) << c.name;

    pb::CountContractsRequest count_req;
    *count_req.mutable_filter_option() = *f;
    pb::CountContractsResponse count;
    ASSERT_TRUE(b.Call(&Stub::CountContracts, count_req, &count).ok()) << c.name;
    EXPECT_EQ(count.total(), c.total) << c.name;
  }

  // A negative offset must be refused, not treated as 0.
  pb::QueryContractsRequest negative;
  negative.mutable_paging_config()->set_offset(-5);
  pb::QueryContractsResponse resp;
  EXPECT_EQ(SubCode(b.Call(&Stub::QueryContracts, negative, &resp)), pb::RequestParameterIncorrect);
}

TEST(QueryNodesTest, ReadsTheTreeFromTheCurrentNode) {
  TestBackend b(QuerySeed());

  pb::GetNodeTreeResponse tree;
  ASSERT_TRUE(b.Call(&Stub::GetNodeTree, pb::GetNodeTreeRequest(), &tree).ok());
  std::vector<std::string> order;
  // Id and level are joined so that one comparison checks both. The expected order goes level by
  // level: b comes before c and d, whereas a depth-first walk would give r, a, c, d, b.
  for (const auto& n : tree.nodes()) order.push_back(n.id() + "@" + std::to_string(n.level()));
  EXPECT_EQ(order, (std::vector<std::string>{"r@1", "a@2", "b@2", "c@3", "d@3"}));
  EXPECT_TRUE(tree.nodes(0).is_root());
  EXPECT_TRUE(tree.nodes(1).is_current());
  EXPECT_FALSE(tree.nodes(1).is_root());

  pb::GetNodeTreeLevelResponse level;
  ASSERT_TRUE(b.Call(&Stub::GetNodeTreeLevel, pb::GetNodeTreeLevelRequest(), &level).ok());
  // The depth of the deepest nodes, c and d, with the root counted as level 1; the current node
  // itself is at level 2.
  EXPECT_EQ(level.level(), 3);

  pb::GetCurrentNodeRequest current_req;
  pb::GetCurrentNodeResponse current;
  ASSERT_TRUE(b.Call(&Stub::GetCurrentNode, current_req, &current).ok());
  EXPECT_EQ(current.node_id(), "a");
  // Details are sent only on request, so this must be checked before the flag is set and the
  // response object is reused.
  EXPECT_FALSE(current.has_node_detail());
  current_req.set_details_required(true);
  ASSERT_TRUE(b.Call(&Stub::GetCurrentNode, current_req, &current).ok());
  EXPECT_EQ(current.node_detail().parent_node_id(), "r");
  EXPECT_EQ(current.node_detail().meta().name(), "A");

  // The parent row carries the contract that joins the current node to it.
  pb::GetCurrentNodeParentNodeResponse parents;
  ASSERT_TRUE(
      b.Call(&Stub::GetCurrentNodeParentNode, pb::GetCurrentNodeParentNodeRequest(), &parents)
          .ok());
  // Fatal, since the element reads below need an existing row.
  ASSERT_EQ(parents.nodes_size(), 1);
  EXPECT_EQ(parents.nodes(0).id(), "r");
  EXPECT_EQ(parents.nodes(0).contract_id(), "c-a");

  // Children of a, in pages. Offset 5 lies past both children and gives an empty page, not an
  // error, while the total remains 2.
  struct Page {
    int64_t offset, limit;
    bool details;
    std::vector<std::string> ids;
  } pages[] = {
      {0, 0, true, {"c", "d"}}, {0, 1, true, {"c"}}, {1, 1, false, {"d"}}, {5, 1, true, {}}};
  for (const Page& p : pages) {
    pb::GetCurrentNodeChildrenNodesRequest req;
    req.set_details_required(p.details);
    req.mutable_paging_config()->set_offset(p.offset);
    req.mutable_paging_config()->set_limit(p.limit);
    pb::GetCurrentNodeChildrenNodesResponse resp;
    ASSERT_TRUE(b.Call(&Stub::GetCurrentNodeChildrenNodes, req, &resp).ok());
    EXPECT_EQ(
        std::vector<std::string>(resp.children_node_ids().begin(), resp.children_node_ids().end()),
        p.ids);
    EXPECT_EQ(resp.count(), static_cast<int64_t>(p.ids.size()));
    EXPECT_EQ(resp.total(), 2);
    // Details cover the children on this page, not all of them, and are absent when not requested.
    EXPECT_EQ(resp.node_details_size(), p.details ? static_cast<int>(p.ids.size()) : 0);
    if (p.details) {
      for (const auto& id : p.ids) EXPECT_EQ(resp.node_details().at(id).contract_id(), "c-" + id);
    }
  }
  pb::CountCurrentNodeChildrenNodesResponse count;
  ASSERT_TRUE(b.Call(&Stub::CountCurrentNodeChildrenNodes,
                     pb::CountCurrentNodeChildrenNodesRequest(), &count)
                  .ok());
  EXPECT_EQ(count.total(), 2);

  pb::GetNodesOfTrustCurrentNodeRequest trust_req;
  pb::GetNodesOfTrustCurrentNodeResponse trusted;
  // Of the other trust contracts, k2 is still pending, k3 was rejected, and k4 links c and d
  // without involving a.
  ASSERT_TRUE(b.Call(&Stub::GetNodesOfTrustCurrentNode, trust_req, &trusted).ok());
  EXPECT_EQ(std::vector<std::string>(trusted.node_ids().begin(), trusted.node_ids().end()),
            std::vector<std::string>{"b"});  // k1 is the only settled trust of a
}

// Results follow tree order, not request order, with repeats and unknown ids dropped: d, x, a, d
// gives a, d. Ids and parents must both match, so b, whose parent is r, falls out when the parent
// is a. No filters select the whole tree.
TEST(QueryNodesTest, SelectsNodesByIdsAndParents) {
  TestBackend b(QuerySeed());
  struct Case {
    std::vector<std::string> ids, parents, want;
  } cases[] = {
      {{"d", "x", "a", "d"}, {}, {"a", "d"}},
      {{}, {"a"}, {"c", "d"}},
      {{"b", "c"}, {"a"}, {"c"}},
      {{}, {}, {"r", "a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    pb::QueryNodesRequest req;
    for (const auto& id : c.ids) req.mutable_filter_option()->add_id_filters(id);
    for (const auto& p : c.parents) req.mutable_filter_option()->add_parent_id_filters(p);
    pb::QueryNodesResponse resp;
    ASSERT_TRUE(b.Call(&Stub::QueryNodes, req, &resp).ok());
    std::vector<std::string> got;
    for (const auto& n : resp.nodes()) got.push_back(n.id());
    EXPECT_EQ(got, c.want);
  }

  // Either key finds a node alone, but when both are given they must name the same one: c with the
  // realm of b is not found. Giving neither is a parameter error, distinct from an unknown node.
  struct Get {
    std::string id, realm;
    int code;
    std::string want;
  } gets[] = {
      {"c", "", pb::Succeed, "c"},          {"", "b.example", pb::Succeed, "b"},
      {"c", "c.example", pb::Succeed, "c"}, {"c", "b.example", pb::NodeNotExists, ""},
      {"zz", "", pb::NodeNotExists, ""},    {"", "", pb::RequestParameterNodeIdIncorrect, ""}};
  for (const Get& g : gets) {
    pb::GetNodeRequest req;
    req.set_id(g.id);
    req.set_realm(g.realm);
    pb::GetNodeResponse resp;
    EXPECT_EQ(SubCode(b.Call(&Stub::GetNode, req, &resp)), g.code) << g.id << "/" << g.realm;
    // A refused call leaves the new response empty, which is why those rows expect an empty id.
    EXPECT_EQ(resp.node().id(), g.want);
  }
}

TEST(UpdateNodeTest, ChangesOnlyTheGivenFieldsOfTheCurrentNode) {
  TestBackend b(QuerySeed());
  // No node id is set, which selects the current node.
  pb::UpdateNodeRequest req;
  req.mutable_node()->mutable_meta()->set_name("A prime");
  req.mutable_node()->mutable_meta()->set_port("8443");
  pb::UpdateNodeResponse resp;
  ASSERT_TRUE(b.Call(&Stub::UpdateNode, req, &resp).ok());
  EXPECT_EQ(resp.node().id(), "a");
  EXPECT_EQ(resp.node().meta().name(), "A prime");
  EXPECT_EQ(resp.node().meta().port(), "8443");
  // The realm was not sent, so it must survive the update.
  EXPECT_EQ(resp.node().meta().realm(), "a.example");

  req.mutable_node()->mutable_meta()->set_port("0");
  EXPECT_EQ(SubCode(b.Call(&Stub::UpdateNode, req, &resp)),
            pb::RequestParameterTargetNodeMetaPortIncorrect);
  req.mutable_node()->set_id("ghost");
  // The request still holds port 0 from the previous step; clearing it leaves the unknown id as
  // the reason for refusal.
  req.mutable_node()->mutable_meta()->set_port("");
  EXPECT_EQ(SubCode(b.Call(&Stub::UpdateNode, req, &resp)), pb::NodeNotExists);
}

}  // namespace
}  // namespace qel::cascading_dev
