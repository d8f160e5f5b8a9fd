// The node query routes through the real programs: the service and the dev
// backend as processes, HTTP in, gRPC out, answers read byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test/e2e_fixture.h"
#include "test/e2e_harness.h"

namespace qel::e2e {
namespace {

// Two nodes with fixed times, so that every byte of an answer is known.
constexpr std::string_view kSeed = R"yaml(current: east
nodes:
  - {id: root, name: HQ, address: 10.0.0.1, port: "9443", realm: hq.example,
     create_at: "2023-11-14T22:13:20Z", communicate_at: "2023-11-14T22:13:20Z"}
  - {id: east, parent: root, name: "East <1> & co", address: 10.0.0.2, port: "9443",
     realm: east.example, create_at: "2023-11-14T22:13:20Z",
     communicate_at: "2023-11-15T00:00:00Z"}
)yaml";

constexpr std::string_view kEast =
    R"({"id":"east","is_current":true,"is_root":false,"level":2,"parent_node_id":"root",)"
    R"("meta":{"address":"10.0.0.2","name":"East \u003c1\u003e \u0026 co","port":"9443",)"
    R"("realm":"east.example"},"contract_id":"c-east","create_at":"2023-11-14T22:13:20Z",)"
    R"("communicate_at":"2023-11-15T00:00:00Z","online_status":true})";

// One stack serves the whole suite, started with the two-node seed in which east is the current
// node and has no children.
class NodeRoutesTest : public SharedStackTest {
 protected:
  static void SetUpTestSuite() { StartStack("node_routes", kSeed); }

  // Leaves the HTTP status to the caller, because some tests expect 404 or 405. Only a failure to
  // get an answer at all is recorded here.
  static HttpResponse Get(std::string_view target, const Headers& headers = {}) {
    auto r = stack_->Get(target, headers);
    EXPECT_FALSE(r.error) << r.error.Text();
    return r.value;
  }
};

TEST_F(NodeRoutesTest, SuccessEnvelopeIsByteExact) {
  HttpResponse r = Get("/v1/nodes/current?details_required=true");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"code":0,"message":"success","friendly_message":"success",)"
                    R"("data":{"node_id":"east","node_detail":)" +
                        std::string(kEast) + "}}");

  auto calls = stack_->BackendCalls();
  ASSERT_FALSE(calls.error) << calls.error.Text();
  // The test does not clear the journal itself, so a count of 1 needs a journal without earlier
  // GetCurrentNode calls. It also shows that the details come from the same single call. No
  // language header is passed in, so the backend is expected to see an empty language.
  const auto& call = calls.value.at("GetCurrentNode");
  EXPECT_EQ(call.at("count").as_int64(), 1);
  EXPECT_EQ(call.at("last_lang").as_string(), "");
}

TEST_F(NodeRoutesTest, EveryNodeQueryAnswers) {
  struct Case {
    std::string method;
    std::string target;
    std::string data;
  };
  // east is a leaf, so its children answer has zero counts; the id list is then null while the
  // details are an empty object. The tree has level 2 because it is root with east below it.
  const Case cases[] = {
      {"GET", "/v1/nodes?id=east", R"({"node":)" + std::string(kEast) + "}"},
      {"GET", "/v1/nodes/current/children?details_required=true",
       R"({"count":0,"total":0,"children_node_ids":null,"node_details":{}})"},
      {"GET", "/v1/nodes/tree/level", R"({"level":2})"},
  };
  for (const Case& c : cases) {
    auto r = stack_->Request(c.method, c.target);
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.value.body, R"({"code":0,"message":"success","friendly_message":"success",)"
                            R"("data":)" +
                                c.data + "}")
        << c.target;
  }
  // These two are checked only for code 0 and a nodes array, not byte for byte.
  for (std::string target : {"/v1/nodes/current/parent", "/v1/nodes/tree"}) {
    HttpResponse r = Get(target);
    EXPECT_EQ(r.Json().at("code").as_int64(), 0) << target;
    EXPECT_TRUE(r.Json().at("data").at("nodes").is_array()) << target;
  }
  auto refresh = stack_->Request("POST", "/v1/nodes/tree/refresh");
  ASSERT_FALSE(refresh.error);
  EXPECT_EQ(refresh.value.Json().at("code").as_int64(), 0);
}

TEST_F(NodeRoutesTest, BackendFailures) {
  struct Case {
    std::string name;
    std::string fault;
    Headers headers;
    std::string want;
  };
  // The first fault has a sub_code, which selects 200013; the caller's language changes
  // friendly_message only, and message stays English. The second has none, so the answer falls
  // back to the general 200009.
  const Case cases[] = {
      {"mapped code for a Simplified Chinese caller",
       R"({"method":"GetCurrentNode","code":"NOT_FOUND","sub_code":"NodeNotExists"})",
       {{"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}},
       R"({"code":200013,"message":"node not exists","friendly_message":"节点不存在",)"
       R"("data":null})"},
      {"failure without details",
       R"({"method":"GetCurrentNode","code":"INTERNAL"})",
       {},
       R"({"code":200009,"message":"server internal error",)"
       R"("friendly_message":"server internal error","data":null})"},
  };
  for (const Case& c : cases) {
    // Both faults name the same method with no reset between them, so the second case relies on
    // the newer fault taking effect.
    ASSERT_FALSE(stack_->InjectFault(c.fault)) << c.name;
    HttpResponse r = Get("/v1/nodes/current?details_required=true", c.headers);
    // A backend failure still answers HTTP 200; only the code in the body tells it from a success.
    EXPECT_EQ(r.status, 200u) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
}

TEST_F(NodeRoutesTest, RefusedRequestsNeverReachTheBackend) {
  // Left without its closing brace so that each case can end it with or without a null data
  // member.
  const std::string bind_failure = R"({"code":200009,"message":"server internal error",)"
                                   R"("friendly_message":"server internal error")";
  struct Case {
    std::string method;
    std::string target;
    std::string json;  // sent as application/json when not empty
    std::string want;
  };
  // The GET cases lack the required details_required or give it a broken percent escape. The
  // others have an unaccepted removeType, no node_id, and JSON that ends too early.
  const Case cases[] = {
      {"GET", "/v1/nodes/current", "", bind_failure + R"(,"data":null})"},
      {"GET", "/v1/nodes/current?details_required=%zz", "", bind_failure + R"(,"data":null})"},
      {"DELETE", "/v1/node", R"({"node_id":"n1","removeType":2})",
       bind_failure + R"(,"data":null})"},
      {"POST", "/v1/node/checkremove", "{}", bind_failure + "}"},
      {"POST", "/v1/node/checkremove", "[", bind_failure + "}"},
  };
  for (const Case& c : cases) {
    auto r = c.json.empty() ? stack_->Request(c.method, c.target)
                            : stack_->SendJson(c.method, c.target, c.json);
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.value.status, 200u) << c.target;
    EXPECT_EQ(r.value.body, c.want) << c.method << " " << c.target << " " << c.json;
  }
  auto calls = stack_->BackendCalls();
  ASSERT_FALSE(calls.error);
  // The journal is not cleared in this test, so the check also needs that no GetCurrentNode call
  // from an earlier test is still in it.
  EXPECT_FALSE(calls.value.as_object().contains("GetCurrentNode"));

  // Requests that match no route are refused with a real HTTP status, unlike the binding failures
  // above with their 200. A known path with the wrong method gives 405, and Allow names the one
  // method that /v1/node takes.
  EXPECT_EQ(Get("/v3/anything").status, 404u);
  HttpResponse not_allowed = Get("/v1/node");
  EXPECT_EQ(not_allowed.status, 405u);
  EXPECT_EQ(not_allowed.Header("Allow"), "DELETE");
}

}  // namespace
}  // namespace qel::e2e
