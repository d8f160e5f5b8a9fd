// The node change routes and the node views through the real programs: the
// service and the dev backend as processes, HTTP in, gRPC out.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test/e2e_fixture.h"
#include "test/e2e_harness.h"

namespace qel::e2e {
namespace {

// "hub" is the current node, with three children whose connect contracts
// are made newest last, and one peer per trust contract state.
constexpr std::string_view kSeed = R"yaml(current: hub
nodes:
  - {id: root, create_at: "2024-01-01T00:00:00Z"}
  - {id: hub, parent: root, create_at: "2024-01-02T00:00:00Z"}
  - {id: kid-1, parent: hub, name: Kid One, create_at: "2024-02-01T00:00:00Z"}
  - {id: kid-2, parent: hub, create_at: "2024-03-01T00:00:00Z"}
  - {id: kid-3, parent: hub, create_at: "2024-04-01T00:00:00Z"}
  - {id: p-created, parent: root}
  - {id: p-pending, parent: root}
  - {id: p-approved, parent: root}
  - {id: p-rejected, parent: root}
  - {id: p-to-be-confirmed, parent: root}
  - {id: p-confirmed, parent: root}
  - {id: p-completed, parent: root}
  - {id: p-timeout, parent: root}
  - {id: p-failed, parent: root}
  - {id: p-deleting, parent: root}
  - {id: free, parent: root}
contracts:
  - {id: t-1, type: CrossNodeTrust, status: CREATED, source: hub, target: p-created, audit: [root]}
  - {id: t-2, type: CrossNodeTrust, status: PENDING, source: hub, target: p-pending, audit: [root]}
  - {id: t-3, type: CrossNodeTrust, status: APPROVED, source: hub, target: p-approved, audit: [root]}
  - {id: t-4, type: CrossNodeTrust, status: REJECTED, source: hub, target: p-rejected, audit: [root]}
  - {id: t-5, type: CrossNodeTrust, status: TO_BE_CONFIRMED, source: hub, target: p-to-be-confirmed,
     audit: [root]}
  - {id: t-6, type: CrossNodeTrust, status: CONFIRMED, source: hub, target: p-confirmed, audit: [root]}
  - {id: t-7, type: CrossNodeTrust, status: COMPLETED, source: hub, target: p-completed, audit: [root]}
  - {id: t-8, type: CrossNodeTrust, status: TIMEOUT, source: hub, target: p-timeout, audit: [root]}
  - {id: t-9, type: CrossNodeTrust, status: FAILED, source: hub, target: p-failed, audit: [root]}
  - {id: t-10, type: CrossNodeTrust, status: DELETING, source: hub, target: p-deleting, audit: [root]}
  - {id: t-11, type: CrossNodeTrust, status: COMPLETED, source: p-completed, target: free, audit: [root]}
)yaml";

// gtest runs SetUpTestSuite once for the suite, so the tests share one running service and backend
// through the static stack_. State therefore matters: each test that reads the call journal clears
// it first, and the expected ids are worked out from the seed above.
class NodeChangeRoutesTest : public SharedStackTest {
 protected:
  static void SetUpTestSuite() { StartStack("node_change_routes", kSeed); }

  // Sends a JSON body only when json is not empty, and expects HTTP 200 even for calls that are
  // meant to fail, because failures are told by the code in the envelope. The checks are EXPECT
  // because gtest's ASSERT macros need a function returning void, so a failed one is recorded and
  // the test goes on.
  static boost::json::value Send(std::string_view method, std::string_view target,
                                 const std::string& json = "") {
    auto r =
        json.empty() ? stack_->Request(method, target) : stack_->SendJson(method, target, json);
    EXPECT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.value.status, 200u) << method << " " << target;
    return r.value.Json();
  }
  // An answer that is not an object gives -1, which matches no code the tests expect, so the
  // comparison fails with a readable value. An object without an integer code still throws.
  static int64_t Code(const boost::json::value& answer) {
    return answer.is_object() ? answer.at("code").as_int64() : -1;
  }
  // Per backend method but the ping loop's, how often it was called since
  // the journal was cleared.
  static std::map<std::string, int64_t> CallCounts() {
    auto calls = stack_->BackendCalls();
    EXPECT_FALSE(calls.error);
    std::map<std::string, int64_t> counts;
    for (const auto& [method, call] : calls.value.as_object()) {
      // Pings come on their own schedule, so counting them would make the comparisons with a whole
      // map depend on timing.
      if (method != "Ping") counts[std::string(method)] = call.at("count").as_int64();
    }
    return counts;
  }
  // With rows true each element is a joined row holding its node under "node", as in the info
  // views. With false each element is the node itself, as in the tree and untrusted lists. The
  // order of the list is kept, so callers can check sorting as well as membership.
  static std::vector<std::string> Ids(const boost::json::value& list, bool rows) {
    std::vector<std::string> ids;
    // A null list counts as empty, since as_array would throw on it.
    if (list.is_null()) return ids;
    for (const auto& e : list.as_array()) {
      ids.emplace_back((rows ? e.at("node") : e).at("id").as_string());
    }
    return ids;
  }
};

TEST_F(NodeChangeRoutesTest, ChildrenViewJoinsThePageInTheContractsOrder) {
  ASSERT_FALSE(stack_->ClearBackendCalls());
  boost::json::value a = Send("GET", "/v2/node/children/info?offset=0&limit=20");
  ASSERT_EQ(Code(a), 0) << a;
  const auto& data = a.at("data");
  EXPECT_EQ(data.at("count").as_int64(), 3);
  EXPECT_EQ(data.at("total").as_int64(), 3);
  // The contract query answers newest first.
  EXPECT_EQ(Ids(data.at("infos"), true), (std::vector<std::string>{"kid-3", "kid-2", "kid-1"}));
  // Index 2 is the last row, the oldest contract, so this is kid-1, the one child with a name in
  // the seed. Its contract carries the same create_at as the node has there.
  const auto& first = data.at("infos").at(2);
  EXPECT_EQ(first.at("node").at("meta").at("name").as_string(), "Kid One");
  EXPECT_EQ(first.at("contract"),
            boost::json::parse(R"({"id":"c-kid-1","contract_status":6,"apply_message":"join hub",)"
                               R"("accept_message":"","create_at":"2024-02-01T00:00:00Z"})"));
  // Comparing the whole map also catches extra calls. The single QueryContracts for three rows
  // shows that the contracts are fetched together and not once per child.
  EXPECT_EQ(CallCounts(), (std::map<std::string, int64_t>{{"GetCurrentNodeChildrenNodes", 1},
                                                          {"CountCurrentNodeChildrenNodes", 1},
                                                          {"QueryContracts", 1}}));

  // A page of one keeps the total of all children.
  a = Send("GET", "/v2/node/children/info?offset=1&limit=1");
  // Offset 1 skips kid-3 and limit 1 stops before kid-1, which leaves kid-2. So count is the size
  // of the page, 1, while total stays 3.
  EXPECT_EQ(a.at("data").at("count").as_int64(), 1);
  EXPECT_EQ(a.at("data").at("total").as_int64(), 3);
  EXPECT_EQ(Ids(a.at("data").at("infos"), true), std::vector<std::string>{"kid-2"});
}

TEST_F(NodeChangeRoutesTest, ChildrenViewEmptyPageAndCountFailure) {
  ASSERT_FALSE(stack_->ClearBackendCalls());
  const std::string empty = R"({"count":0,"total":0,"infos":[]})";
  // Offset 9 lies past the three children. An empty page ends the work after the first backend
  // call, so neither the count nor the contracts are asked for, and total is 0 although hub has
  // children.
  boost::json::value a = Send("GET", "/v2/node/children/info?offset=9&limit=20");
  EXPECT_EQ(Code(a), 0);
  EXPECT_EQ(a.at("data"), boost::json::parse(empty));
  EXPECT_EQ(CallCounts(), (std::map<std::string, int64_t>{{"GetCurrentNodeChildrenNodes", 1}}));

  // Here the page has rows but counting fails. The answer carries the mapped code and still holds
  // the empty page object, not null.
  ASSERT_FALSE(stack_->InjectFault(
      R"({"method":"CountCurrentNodeChildrenNodes","code":"NOT_FOUND","sub_code":"NodeNotExists"})"));
  a = Send("GET", "/v2/node/children/info?offset=0&limit=20");
  EXPECT_EQ(Code(a), 200013);
  EXPECT_EQ(a.at("data"), boost::json::parse(empty));
  // The journal has not been cleared since the start of the test, so this covers both requests:
  // the empty page and the failed count each stop before the contract query.
  EXPECT_FALSE(CallCounts().contains("QueryContracts"));

  // The total of 3 expected below needs a count that succeeds again, so the backend is reset
  // before the next fault is set.
  ASSERT_FALSE(stack_->ResetBackend());
  ASSERT_FALSE(stack_->InjectFault(
      R"({"method":"QueryContracts","code":"INTERNAL","sub_code":"ContractNotExists"})"));
  a = Send("GET", "/v2/node/children/info?offset=0&limit=20");
  // The sub_code picks the API code: the gRPC code is INTERNAL, yet the answer is 200012. The
  // count had already succeeded by then, so total keeps its 3 while the rows are dropped.
  EXPECT_EQ(Code(a), 200012);
  EXPECT_EQ(a.at("data"), boost::json::parse(R"({"count":0,"total":3,"infos":[]})"));
}

// hub has one parent, so count and total are both 1. Unlike the children view, this request needs
// no offset or limit.
TEST_F(NodeChangeRoutesTest, ParentViewListsTheParentWithItsContract) {
  boost::json::value a = Send("GET", "/v2/node/parent/info");
  ASSERT_EQ(Code(a), 0) << a;
  EXPECT_EQ(a.at("data").at("count").as_int64(), 1);
  EXPECT_EQ(a.at("data").at("total").as_int64(), 1);
  const auto& row = a.at("data").at("infos").at(0);
  EXPECT_EQ(row.at("node").at("id").as_string(), "root");
}

TEST_F(NodeChangeRoutesTest, UntrustedViewLeavesOutCurrentParentAndLiveTrusts) {
  ASSERT_FALSE(stack_->ClearBackendCalls());
  boost::json::value a = Send("GET", "/v2/node/untrusted");
  ASSERT_EQ(Code(a), 0) << a;
  // Left out are hub, its parent root, and the peers whose trust with hub is CREATED, PENDING,
  // APPROVED, CONFIRMED, COMPLETED or DELETING. Peers in REJECTED, TO_BE_CONFIRMED, TIMEOUT or
  // FAILED stay listed. So does free: its completed trust t-11 is with p-completed, not with hub.
  // The children stay too, as a connect contract is not a trust.
  const std::set<std::string> listed = {
      "kid-1",     "kid-2",    "kid-3", "p-rejected", "p-to-be-confirmed",
      "p-timeout", "p-failed", "free"};
  // Tree order: the tree's own answer without the nodes left out.
  std::vector<std::string> want;
  for (const std::string& id : Ids(Send("GET", "/v1/nodes/tree").at("data").at("nodes"), false)) {
    if (listed.contains(id)) want.push_back(id);
  }
  // An id missing from the tree would drop out of want without a sign, so the sizes are compared
  // before want is used as the expected order.
  EXPECT_EQ(want.size(), listed.size());
  EXPECT_EQ(Ids(a.at("data").at("nodes"), false), want);
  // The counts cover the untrusted request and the tree request together. Indexing a method that
  // was never called gives 0, so a missing call fails the comparison and does not throw.
  auto counts = CallCounts();
  EXPECT_EQ(counts["GetCurrentNode"], 1);
  EXPECT_EQ(counts["QueryContracts"], 1);

  // When the tree cannot be read the view answers null data, where the children view answers an
  // empty page object.
  ASSERT_FALSE(stack_->InjectFault(
      R"({"method":"GetNodeTree","code":"NOT_FOUND","sub_code":"NodeNotExists"})"));
  a = Send("GET", "/v2/node/untrusted");
  EXPECT_EQ(Code(a), 200013);
  EXPECT_TRUE(a.at("data").is_null());
}

TEST_F(NodeChangeRoutesTest, RemovalWorkflow) {
  struct Step {
    std::string method;
    std::string target;
    std::string json;
    int64_t want_code;
    std::string want_data;  // JSON; empty: not compared
  };
  // The steps are one sequence and each relies on the state left by those before it. A pre-remove
  // of kid-1 succeeds once; a second one, or a plain delete while it is open, gives 200020. Reject
  // closes it, so the next pre-remove succeeds again and confirm then removes the node, which is
  // why the second confirm gives 200013. Neither root, the parent, nor hub, the current node, can
  // be removed: both give 200032. kid-2 goes by a plain delete with no pre-remove.
  const Step steps[] = {
      {"POST", "/v1/node/checkremove", R"({"node_id":"kid-1"})", 0, R"({"can_remove":true})"},
      {"POST", "/v1/node/checkremove", R"({"node_id":"hub"})", 0, R"({"can_remove":false})"},
      {"POST", "/v1/node/checkremove", R"({"node_id":"nobody"})", 200013, "null"},
      // Confirm and reject before a pre-remove are out of order.
      {"DELETE", "/v1/node/confirm", R"({"node_id":"kid-1"})", 200020, "null"},
      {"DELETE", "/v1/node/reject", R"({"node_id":"kid-1"})", 200020, "null"},
      {"DELETE", "/v1/node/pre", R"({"node_id":"root"})", 200032, "null"},
      {"DELETE", "/v1/node/pre", R"({"node_id":"kid-1"})", 0, "{}"},
      {"DELETE", "/v1/node/pre", R"({"node_id":"kid-1"})", 200020, "null"},
      {"DELETE", "/v1/node", R"({"node_id":"kid-1"})", 200020, "null"},
      {"DELETE", "/v1/node/reject", R"({"node_id":"kid-1"})", 0, "{}"},
      {"DELETE", "/v1/node/pre", R"({"node_id":"kid-1"})", 0, "{}"},
      {"DELETE", "/v1/node/confirm", R"({"node_id":"kid-1"})", 0, "{}"},
      {"DELETE", "/v1/node/confirm", R"({"node_id":"kid-1"})", 200013, "null"},
      {"DELETE", "/v1/node", R"({"node_id":"hub","removeType":1})", 200032, "null"},
      {"DELETE", "/v1/node", R"({"node_id":"kid-2"})", 0, "{}"},
  };
  for (const Step& s : steps) {
    boost::json::value a = Send(s.method, s.target, s.json);
    EXPECT_EQ(Code(a), s.want_code) << s.method << " " << s.target << " " << s.json << " " << a;
    if (!s.want_data.empty()) {
      // Both sides are parsed JSON, so key order and spacing do not matter here.
      EXPECT_EQ(a.at("data"), boost::json::parse(s.want_data)) << s.target << " " << s.json;
    }
  }
  // kid-1 left through pre-remove and confirm and kid-2 through the plain delete, so only kid-3
  // remains.
  boost::json::value children = Send("GET", "/v2/node/children/info?offset=0&limit=20");
  EXPECT_EQ(Ids(children.at("data").at("infos"), true), std::vector<std::string>{"kid-3"});
}

TEST_F(NodeChangeRoutesTest, UpdateNodeSendsTheAddressData) {
  ASSERT_FALSE(stack_->ClearBackendCalls());
  boost::json::value a =
      Send("PUT", "/v1/nodes", R"({"meta":{"address":"10.9.9.9","name":"Hub","port":"9444"}})");
  EXPECT_EQ(Code(a), 0) << a;
  auto calls = stack_->BackendCalls();
  ASSERT_FALSE(calls.error);
  // The journal writes every field: no id, only the address data.
  EXPECT_EQ(
      calls.value.at("UpdateNode").at("last_request"),
      boost::json::parse(
          R"({"node":{"id":"","is_current":false,"is_root":false,"level":0,"parent_node_id":"",)"
          R"("meta":{"address":"10.9.9.9","name":"Hub","port":"9444","realm":""},)"
          R"("contract_id":"","online_status":false}})"));
}

TEST_F(NodeChangeRoutesTest, BadInputNeverReachesTheBackend) {
  ASSERT_FALSE(stack_->ClearBackendCalls());
  // The closing brace is left off on purpose: each case adds either a null data member or just the
  // brace, since checkremove answers a bad request without a data key.
  const std::string failure = R"({"code":200009,"message":"server internal error",)"
                              R"("friendly_message":"server internal error")";
  struct Case {
    std::string method;
    std::string target;
    std::string json;  // sent as application/json when not empty
    std::string want;
  };
  // The cases are, in order, a missing body, a node_id of the wrong type, an unaccepted
  // removeType, text that is not JSON, a null meta, a boolean node_id and a query without limit.
  const Case cases[] = {
      {"DELETE", "/v1/node/pre", "", failure + R"(,"data":null})"},
      {"DELETE", "/v1/node/confirm", R"({"node_id":5})", failure + R"(,"data":null})"},
      {"DELETE", "/v1/node", R"({"node_id":"kid-1","removeType":2})", failure + R"(,"data":null})"},
      {"DELETE", "/v1/node/reject", "not json", failure + R"(,"data":null})"},
      {"PUT", "/v1/nodes", R"({"meta":null})", failure + R"(,"data":null})"},
      {"POST", "/v1/node/checkremove", R"({"node_id":false})", failure + "}"},
      {"GET", "/v2/node/children/info?offset=0", "", failure + R"(,"data":null})"},
  };
  for (const Case& c : cases) {
    auto r = c.json.empty() ? stack_->Request(c.method, c.target)
                            : stack_->SendJson(c.method, c.target, c.json);
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.value.body, c.want) << c.method << " " << c.target << " " << c.json;
  }
  // One check after the loop covers all the cases, since any call but a ping would leave an entry.
  EXPECT_TRUE(CallCounts().empty());
}

}  // namespace
}  // namespace qel::e2e
