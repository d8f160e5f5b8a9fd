// The five /v2 contract views through the real programs: the service and the
// dev backend as processes, HTTP in, gRPC out. The demo data sees the tree
// from a node below the root; the shipped root seed sees it from the root,
// where the audit views have rows.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test/e2e_fixture.h"
#include "test/e2e_harness.h"

namespace qel::e2e {
namespace {

namespace json = boost::json;

// Helpers for suites that read the views. Each derived class picks the seed in its own
// SetUpTestSuite, and the inherited teardown clears the shared stack_ before the next suite starts
// its own.
class ContractViewsTest : public SharedStackTest {
 protected:
  static void Start(const std::string& seed_file) { StartStackOnSeedFile(seed_file); }

  static HttpResponse Get(std::string_view target) {
    auto r = stack_->Get(target);
    // After a transport error the default response is returned, so a caller's checks fail on its
    // contents as well.
    EXPECT_FALSE(r.error) << r.error.Text();
    return r.value;
  }
  // The `data` of a success answer.
  static json::value Data(std::string_view target) {
    HttpResponse r = Get(target);
    json::value v = r.Json();
    EXPECT_EQ(r.status, 200u) << target;
    // Json() yields null for text that does not parse, and at("code") would throw on it. Reporting
    // the raw body here shows what the service really sent.
    if (!v.is_object()) {
      ADD_FAILURE() << target << ": " << r.body;
      return nullptr;
    }
    EXPECT_EQ(v.at("code").as_int64(), 0) << target << ": " << r.body;
    return v.at("data");
  }
  // Each row's id, mapped to the row.
  static std::map<std::string, json::object> Rows(const json::value& data) {
    std::map<std::string, json::object> rows;
    for (const json::value& row : data.at("infos").as_array()) {
      // Two rows with the same id collapse into one entry, so comparing the map's size with the
      // expected number also catches duplicates.
      rows[std::string(row.at("id").as_string())] = row.as_object();
    }
    return rows;
  }
  // Calls per backend method since the last reset.
  static std::map<std::string, int64_t> CallCounts() {
    auto calls = stack_->BackendCalls();
    EXPECT_FALSE(calls.error) << calls.error.Text();
    std::map<std::string, int64_t> counts;
    if (calls.value.is_object()) {
      // The journal lists only methods that were called. Comparing the whole map therefore finds
      // an unexpected call as well as a missing one.
      for (const auto& [method, entry] : calls.value.as_object()) {
        counts[std::string(method)] = entry.at("count").as_int64();
      }
    }
    return counts;
  }
  static json::value LastRequest(std::string_view method) {
    auto calls = stack_->BackendCalls();
    EXPECT_FALSE(calls.error) << calls.error.Text();
    // at() throws when the method was not called since the last reset, which fails the test.
    return calls.value.at(method).at("last_request");
  }
};

// The cost of one view: a single call each for the current node, the total, the page of contracts
// and the nodes named in them. The map does not record the order of the calls.
const std::map<std::string, int64_t> kFourCalls = {
    {"GetCurrentNode", 1}, {"CountContracts", 1}, {"QueryContracts", 1}, {"QueryNodes", 1}};

// The built-in demo: the current node "east" below the root.
class DemoContractViewsTest : public ContractViewsTest {
 protected:
  // An empty seed path selects the backend's demo data.
  static void SetUpTestSuite() { Start(""); }
};

TEST_F(DemoContractViewsTest, ConnectApplicationsWaitingOnTheCurrentNode) {
  json::value data = Data("/v2/contract/connect/unconfirmed?offset=0&limit=10");
  EXPECT_EQ(data.at("count").as_int64(), 2);
  EXPECT_EQ(data.at("total").as_int64(), 2);
  auto rows = Rows(data);
  ASSERT_EQ(rows.size(), 2u);
  // This view takes in both status 0 and status 1; the rows differ in state but belong to the same
  // list.
  EXPECT_EQ(rows["c-south"].at("contract_status").as_int64(), 1);
  EXPECT_EQ(rows["c-south"].at("source_node_id").as_string(), "south");
  EXPECT_EQ(rows["c-south"].at("source_node_realm").as_string(), "south.example");
  EXPECT_EQ(rows["c-south"].at("source_node_name").as_string(), "South Office");
  EXPECT_EQ(rows["c-harbor"].at("contract_status").as_int64(), 0);
  EXPECT_EQ(rows["c-harbor"].at("source_node_name").as_string(), "Harbor Office");
  EXPECT_FALSE(rows["c-harbor"].at("create_at").as_string().empty());
  EXPECT_EQ(CallCounts(), kFourCalls);
}

TEST_F(DemoContractViewsTest, TrustContractsAsSourceAndAsTarget) {
  struct Case {
    std::string target;
    // Contract id -> the other party's id and realm.
    std::map<std::string, std::pair<std::string, std::string>> rows;
    // These two are prefixes of the row's field names: "source" + "_node_id" reads source_node_id.
    // They swap between the cases because the current node is the source in one view and the
    // target in the other.
    std::string current_side;
    std::string other_side;
  };
  const Case cases[] = {
      {"/v2/contract/trust/source?offset=0&limit=10",
       {{"t-east-west", {"west", "west.example"}},
        {"t-east-north", {"north", "north.example"}},
        {"t-east-west-a", {"west-a", "depot.west.example"}}},
       "source",
       "target"},
      {"/v2/contract/trust/target?offset=0&limit=10",
       {{"t-west-east", {"west", "west.example"}}, {"t-north-east", {"north", "north.example"}}},
       "target",
       "source"},
  };
  for (const Case& c : cases) {
    // Calling SetUp again resets the journal, so that each case counts only its own calls. Without
    // it the second case would see 2 for each method.
    SetUp();
    json::value data = Data(c.target);
    const auto n = static_cast<int64_t>(c.rows.size());
    EXPECT_EQ(data.at("count").as_int64(), n) << c.target;
    EXPECT_EQ(data.at("total").as_int64(), n) << c.target;
    auto rows = Rows(data);
    ASSERT_EQ(rows.size(), c.rows.size()) << c.target;
    for (const auto& [id, other] : c.rows) {
      // operator[] creates an empty object for an id that is missing, and the at() below then
      // throws, so a wrong id can not pass unnoticed.
      json::object& row = rows[id];
      EXPECT_EQ(row.at(c.current_side + "_node_id").as_string(), "east") << id;
      EXPECT_EQ(row.at(c.current_side + "_node_realm").as_string(), "east.example") << id;
      EXPECT_EQ(row.at(c.other_side + "_node_id").as_string(), other.first) << id;
      EXPECT_EQ(row.at(c.other_side + "_node_realm").as_string(), other.second) << id;
    }
    EXPECT_EQ(CallCounts(), kFourCalls) << c.target;
  }
  SetUp();
  auto rows = Rows(Data("/v2/contract/trust/target?offset=0&limit=10"));
  EXPECT_EQ(rows["t-north-east"].at("apply_message").as_string(), "read the East alarms");
  EXPECT_EQ(rows["t-north-east"].at("accept_message").as_string(), "granted");
}

TEST_F(DemoContractViewsTest, AuditViewsBelowTheRootAnswerAfterOneCall) {
  for (std::string target : {"/v2/contract/trust/audit/confirmed?offset=0&limit=10",
                             "/v2/contract/trust/audit/unconfirmed?offset=0&limit=10"}) {
    SetUp();
    // Below the root the answer is a success with no rows, and infos is an empty array rather than
    // null.
    HttpResponse r = Get(target);
    EXPECT_EQ(r.body, R"({"code":0,"message":"success","friendly_message":"success",)"
                      R"("data":{"count":0,"total":0,"infos":[]}})")
        << target;
    // Only the current node is asked for; the audit views need nothing more to see that they have
    // no rows here.
    EXPECT_EQ(CallCounts(), (std::map<std::string, int64_t>{{"GetCurrentNode", 1}})) << target;
  }
}

TEST_F(DemoContractViewsTest, PageBeyondTheEndStillAsksForItsNodes) {
  json::value data = Data("/v2/contract/trust/target?offset=50&limit=10");
  // count is the number of rows on this page and total the number of matches, so an offset of 50
  // among 2 contracts gives 0 and 2.
  EXPECT_EQ(json::serialize(data), R"({"count":0,"total":2,"infos":[]})");
  EXPECT_EQ(CallCounts(), kFourCalls);
  // With no rows there are no node ids to look up, yet the request is still sent, with an empty
  // filter.
  EXPECT_EQ(json::serialize(LastRequest("QueryNodes").at("filter_option").at("id_filters")), "[]");

  SetUp();
  data = Data("/v2/contract/trust/source?offset=1&limit=1");
  // Offset 1 and limit 1 pick one row out of three, and total is not affected by the paging.
  EXPECT_EQ(data.at("count").as_int64(), 1);
  EXPECT_EQ(data.at("total").as_int64(), 3);
  json::value paging = LastRequest("QueryContracts").at("paging_config");
  EXPECT_EQ(paging.at("offset").as_string(), "1");  // int64 travels as JSON text
  EXPECT_EQ(paging.at("limit").as_string(), "1");
}

TEST_F(DemoContractViewsTest, CountFailureAnswersNullOrTheEmptyAnswer) {
  const std::string failed = R"({"code":200013,"message":"node not exists",)"
                             R"("friendly_message":"node not exists","data":)";
  struct Case {
    std::string target;
    std::string data;
  };
  // Both views report the same error code but differ in data: the connect view answers null, the
  // trust view an answer with zero counts and an empty list.
  const Case cases[] = {
      {"/v2/contract/connect/unconfirmed?offset=0&limit=10", "null"},
      {"/v2/contract/trust/source?offset=0&limit=10", R"({"count":0,"total":0,"infos":[]})"},
  };
  for (const Case& c : cases) {
    SetUp();
    // The fault has to be set after SetUp, because the reset clears faults.
    ASSERT_FALSE(stack_->InjectFault(
        R"({"method":"CountContracts","code":"NOT_FOUND","sub_code":"NodeNotExists"})"));
    HttpResponse r = Get(c.target);
    EXPECT_EQ(r.body, failed + c.data + "}") << c.target;
    // The failed count ends the request: neither the page of contracts nor the nodes are asked
    // for.
    EXPECT_EQ(CallCounts(),
              (std::map<std::string, int64_t>{{"GetCurrentNode", 1}, {"CountContracts", 1}}))
        << c.target;
  }
}

TEST_F(DemoContractViewsTest, PagingKeysAreBoundBeforeAnyCall) {
  const std::string bind_failure = R"({"code":200009,"message":"server internal error",)"
                                   R"("friendly_message":"server internal error","data":null})";
  ASSERT_FALSE(stack_->ClearBackendCalls());
  // Both keys are required and have to be whole numbers. Refused here are both missing, one
  // missing, an empty value, a word, and 1e3, which is a number but not written as an integer.
  for (std::string target : {
           "/v2/contract/connect/unconfirmed",
           "/v2/contract/trust/audit/confirmed?offset=0",
           "/v2/contract/trust/audit/unconfirmed?limit=10",
           "/v2/contract/trust/source?offset=0&limit=",
           "/v2/contract/trust/target?offset=zero&limit=10",
           "/v2/contract/trust/source?offset=0&limit=1e3",
       }) {
    HttpResponse r = Get(target);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.body, bind_failure) << target;
  }
  // Not even the current node was asked for, so binding comes before the first backend call.
  EXPECT_TRUE(CallCounts().empty());
}

// The shipped root seed: the current node is the root.
class RootContractViewsTest : public ContractViewsTest {
 protected:
  // The path is relative to the directory the test runs in; Stack::Start makes it absolute before
  // the backend starts in a directory of its own.
  static void SetUpTestSuite() { Start("../tools/cascading-dev/seeds/root.yaml"); }
};

TEST_F(RootContractViewsTest, AuditViewsListTheTreesTrustContracts) {
  struct Case {
    std::string target;
    // Contract id and expected status. The confirmed view holds 5, 6 and 7, the unconfirmed one 0,
    // 1 and 9, so no status appears in both.
    std::map<std::string, int64_t> statuses;
  };
  const Case cases[] = {
      {"/v2/contract/trust/audit/confirmed?offset=0&limit=10",
       {{"t-east-west", 6}, {"t-west-north", 5}, {"t-north-east-a", 7}, {"t-root-east", 6}}},
      {"/v2/contract/trust/audit/unconfirmed?offset=0&limit=10",
       {{"t-east-a-west-a", 1}, {"t-west-east", 0}, {"t-east-north", 9}}},
  };
  const std::map<std::string, std::string> realms = {
      {"root", "hq.example"},     {"east", "east.example"},     {"west", "west.example"},
      {"north", "north.example"}, {"east-a", "a.east.example"}, {"west-a", "depot.west.example"},
  };
  for (const Case& c : cases) {
    SetUp();
    json::value data = Data(c.target);
    const auto n = static_cast<int64_t>(c.statuses.size());
    EXPECT_EQ(data.at("count").as_int64(), n) << c.target;
    EXPECT_EQ(data.at("total").as_int64(), n) << c.target;
    // Every row is joined, so the rows are the page in order: QueryNodes got
    // each row's source, then its target, each id once.
    std::vector<std::string> want_ids;
    std::set<std::string> seen;
    std::map<std::string, int64_t> statuses;
    // The rows are walked in the order of the answer. Rows() would sort them by id and lose the
    // order that the check of QueryNodes needs.
    for (const json::value& row : data.at("infos").as_array()) {
      statuses[std::string(row.at("id").as_string())] = row.at("contract_status").as_int64();
      for (std::string side : {"source", "target"}) {
        std::string id(row.at(side + "_node_id").as_string());
        EXPECT_EQ(row.at(side + "_node_realm").as_string(), realms.at(id)) << c.target;
        // insert reports true only for the first sight of an id. Rows east to west and then west
        // to north give east, west, north.
        if (seen.insert(id).second) want_ids.push_back(id);
      }
    }
    EXPECT_EQ(statuses, c.statuses) << c.target;
    std::vector<std::string> sent;
    const json::value nodes_req = LastRequest("QueryNodes");
    for (const json::value& id : nodes_req.at("filter_option").at("id_filters").as_array()) {
      sent.emplace_back(id.as_string());
    }
    EXPECT_EQ(sent, want_ids) << c.target;
    EXPECT_EQ(CallCounts(), kFourCalls) << c.target;
  }
}

TEST_F(RootContractViewsTest, ConnectApplicationsInEveryState) {
  json::value data = Data("/v2/contract/connect/unconfirmed?offset=0&limit=10");
  std::map<std::string, int64_t> statuses;
  // Status 9 counts as unconfirmed here too, next to 0 and 1.
  for (const auto& [id, row] : Rows(data)) statuses[id] = row.at("contract_status").as_int64();
  EXPECT_EQ(statuses,
            (std::map<std::string, int64_t>{{"c-south", 1}, {"c-harbor", 0}, {"c-north", 9}}));
}

}  // namespace
}  // namespace qel::e2e
