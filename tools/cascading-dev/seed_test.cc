// Seed files: YAML and JSON give the same data, faults are reported with
// their place, and a backend started from a seed serves it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tools/cascading-dev/test_backend.h"

namespace qel::cascading_dev {
namespace {

using Stub = pb::CascadingModule::Stub;

// Node br names no contract and j is only an application, so loading must add a third contract for
// br. Node br also has a fixed create_at, because default times depend on the clock and can't be
// compared with a constant.
constexpr const char* kYaml = R"(
current: hq
max_level: 3
nodes:
  - {id: hq, name: HQ, address: 10.0.0.1, port: "9443", realm: hq.example}
  - {id: br, parent: hq, address: 10.0.0.2, online: false, create_at: "2024-05-01T10:00:00Z"}
  - {id: ap, applicant: true, address: 10.0.0.3}
contracts:
  - {id: k, type: CrossNodeTrust, status: COMPLETED, source: hq, target: br, audit: [hq]}
  - {id: j, type: ConnectToParentNode, status: PENDING, source: ap, target: hq}
)";

// Same data as kYaml, but contract j gives its type and status as numbers, which takes the numeric
// path of ReadEnum.
constexpr const char* kJson = R"({
  "current": "hq", "max_level": 3,
  "nodes": [
    {"id": "hq", "name": "HQ", "address": "10.0.0.1", "port": "9443", "realm": "hq.example"},
    {"id": "br", "parent": "hq", "address": "10.0.0.2", "online": false, "create_at": "2024-05-01T10:00:00Z"},
    {"id": "ap", "applicant": true, "address": "10.0.0.3"}
  ],
  "contracts": [
    {"id": "k", "type": "CrossNodeTrust", "status": "COMPLETED", "source": "hq", "target": "br", "audit": ["hq"]},
    {"id": "j", "type": 0, "status": 1, "source": "ap", "target": "hq"}
  ]
})";

std::filesystem::path WriteFile(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::path(::testing::TempDir()) / name;
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // path is returned.
  std::ofstream(path) << text;
  return path;
}

TEST(SeedTest, YamlAndJsonFilesGiveTheSameData) {
  const errors::Result<Seed> yaml = LoadSeedFile(WriteFile("seed.yaml", kYaml));
  const errors::Result<Seed> json = LoadSeedFile(WriteFile("seed.json", kJson));
  ASSERT_FALSE(yaml.error) << yaml.error.Text();
  ASSERT_FALSE(json.error) << json.error.Text();
  // Both results are held against the same constants rather than against each other, since their
  // default times come from two separate clock readings.
  for (const Seed* s : {&yaml.value, &json.value}) {
    EXPECT_EQ(s->current_node_id, "hq");
    EXPECT_EQ(s->max_level, 3);
    ASSERT_EQ(s->nodes.size(), 3u);
    EXPECT_FALSE(s->nodes[1].node.online_status());
    // 2024-05-01T10:00:00Z in seconds since the epoch.
    EXPECT_EQ(s->nodes[1].node.create_at().seconds(), 1714557600);
    EXPECT_EQ(s->nodes[1].node.contract_id(), "c-br");  // made for the member below the root
    EXPECT_FALSE(s->nodes[2].in_tree);
    // The two listed contracts keep their places and the made one comes last, which is why the
    // indexes below are fixed.
    ASSERT_EQ(s->contracts.size(), 3u);
    EXPECT_EQ(s->contracts[1].contract_status(), pb::PENDING);
    // The seed gives no target metadata; it is copied from node hq while validating.
    EXPECT_EQ(s->contracts[1].target_node_meta().realm(), "hq.example");
    EXPECT_EQ(s->contracts[2].id(), "c-br");
    EXPECT_EQ(s->contracts[2].contract_status(), pb::COMPLETED);
  }
  // DemoSeed drops the error of its own parse, so this check is what shows a fault in the demo
  // text.
  EXPECT_FALSE(ParseSeedYaml(DemoSeedYaml()).error);
  // A relative path, so the test must run in a directory from which it resolves.
  const errors::Result<Seed> shipped = LoadSeedFile("seeds/root.yaml");
  EXPECT_FALSE(shipped.error) << shipped.error.Text();
}

TEST(SeedTest, ReportsFaultsOfTheSeed) {
  // Each text is meant to reach one particular check, and loading stops at the first fault, so
  // everything tested earlier must be in order. The cycle case, for example, has the extra node r
  // because without a root it would fail the root count first. With three members, the walk from a
  // stops at 4, which is more than 3 and so a cycle.
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"[1, 2]", "top level must be a map"},
      {"current: a\nnodes: [{id: a}]\ncolour: red", "unknown key \"colour\""},
      {"current: a\nnodes: [{id: a, parnet: b}]", "unknown key \"parnet\""},
      {"current: a\nnodes: [{id: a}, {id: a}]", "used twice"},
      {"current: a\nnodes: [{id: a}, {id: b}]", "exactly one root"},
      {"current: a\nnodes: [{id: a}, {id: b, parent: c}]", "parent \"c\""},
      {"current: a\nnodes: [{id: r}, {id: a, parent: b}, {id: b, parent: a}]", "cycle"},
      {"current: x\nnodes: [{id: a}]", "current node \"x\""},
      {"current: a\nnodes: [{id: a}, {id: p, applicant: true, parent: a}]",
       "can not have a parent"},
      {"current: a\nmax_level: 1\nnodes: [{id: a}, {id: b, parent: a}]", "deeper than max_level"},
      {"current: a\nnodes: [{id: a, create_at: yesterday}]", "not an RFC 3339 time"},
      {"current: a\nnodes: [{id: a}]\ncontracts: [{id: k, type: Friendship, status: PENDING, "
       "source: a, target: a}]",
       "\"Friendship\" is not a known value"},
      {"current: a\nnodes: [{id: a}, {id: b, parent: a}]\n"
       "contracts: [{id: k, type: 1, status: 12, source: a, target: b}]",
       "\"12\" is not a known value"},
      {"current: a\nnodes: [{id: a}]\ncontracts: [{id: k, type: 1, status: 1, source: a, target: "
       "z}]",
       "unknown node \"z\""},
      {"current: a\nnodes: [{id: a}, {id: b, parent: a, contract: k}]\n"
       "contracts: [{id: k, type: 1, status: 6, source: b, target: a}]",
       "does not join node \"b\""},
      {"current: a\nnodes: [{id: a, online: maybe}]", "bad conversion"},
  };
  for (const Case& c : cases) {
    const errors::Result<Seed> seed = ParseSeedYaml(c.text);
    ASSERT_TRUE(seed.error) << c.text;
    // Looks for a part of the message only, so line numbers and prefixes may change without
    // breaking the cases.
    EXPECT_NE(seed.error.Text().find(c.says), std::string::npos) << seed.error.Text();
  }
  // The remaining faults arise before any seed data is read: broken JSON syntax and a file that
  // can't be opened.
  EXPECT_TRUE(ParseSeedJson("{\"current\": ").error);
  EXPECT_NE(LoadSeedFile("/nonexistent/seed.yaml").error.Text().find("can not read"),
            std::string::npos);
}

TEST(SeedTest, ABackendServesItsSeed) {
  // Takes the value without testing the error; the same text is checked in the first test.
  TestBackend b(ParseSeedYaml(kYaml).value);
  pb::GetCurrentNodeRequest req;
  req.set_details_required(true);
  pb::GetCurrentNodeResponse resp;
  ASSERT_TRUE(b.Call(&Stub::GetCurrentNode, req, &resp).ok());
  EXPECT_EQ(resp.node_id(), "hq");
  EXPECT_TRUE(resp.node_detail().is_root());
  pb::GetCurrentNodeParentNodeResponse parents;
  ASSERT_TRUE(
      b.Call(&Stub::GetCurrentNodeParentNode, pb::GetCurrentNodeParentNodeRequest(), &parents)
          .ok());
  // The current node hq is the root, so the call succeeds with an empty list instead of failing.
  EXPECT_EQ(parents.nodes_size(), 0);
}

}  // namespace
}  // namespace qel::cascading_dev
