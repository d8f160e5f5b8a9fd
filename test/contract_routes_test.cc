// The contract routes through the real programs: each workflow driven from
// creation to its end state on the dev backend, each step refused in a state
// that does not allow it, the contract query, and bodies that must never
// reach the backend.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "test/e2e_harness.h"

namespace qel::e2e {
namespace {

namespace json = boost::json;

const Headers kZh = {{"Accept-Language", "zh-CN,zh;q=0.9"}};

// The tests of this suite share one service and one dev backend, because starting the processes
// costs far more than a request. Isolation comes from SetUp, which resets the backend before each
// test, so a test may create, complete or remove contracts freely.
class ContractRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StackOptions options;
    options.log_level = "debug";
    auto started = Stack::Start(options);
    // A failed assertion here leaves only this function. stack_ then stays null, and the check in
    // SetUp fails each test before it can use the pointer.
    ASSERT_FALSE(started.error) << started.error.Text();
    // The suite owns the stack through a raw pointer from here on; the delete in TearDownTestSuite
    // stops both processes.
    stack_ = started.value.release();
  }
  static void TearDownTestSuite() { delete stack_; }
  void SetUp() override {
    ASSERT_NE(stack_, nullptr);
    // An Error converts to true when something failed, so ASSERT_FALSE means that the reset
    // worked.
    ASSERT_FALSE(stack_->ResetBackend());
  }

  // The answer's envelope; a request without JSON is sent without a body.
  static json::value Send(std::string_view method, std::string_view target,
                          const std::string& body = "", const Headers& headers = {}) {
    auto r = body.empty() ? stack_->Request(method, target, "", headers)
                          : stack_->SendJson(method, target, body, headers);
    EXPECT_FALSE(r.error) << r.error.Text();
    // Refused steps answer HTTP 200 as well; the outcome is in the envelope's code. An answer with
    // another status has to be fetched through stack_ directly.
    EXPECT_EQ(r.value.status, 200u) << method << " " << target;
    return r.value.Json();
  }
  // A successful step's data.
  static json::value Ok(std::string_view method, std::string_view target,
                        const std::string& body = "") {
    json::value v = Send(method, target, body);
    EXPECT_EQ(v.at("code").as_int64(), 0) << method << " " << target << ": " << v;
    return v.at("data");
  }
  static json::value Contract(const std::string& id) {
    return Ok("GET", "/v1/contracts/" + id).at("contract");
  }
  // A refused step answers `code` with its text in English and in Chinese.
  static void ExpectRefused(std::string_view method, std::string_view target,
                            const std::string& body, int64_t code, std::string_view en,
                            std::string_view zh) {
    // The step is sent twice, first without a language and then with kZh, so it fits only steps
    // whose refusal leaves the state alone. Only friendly_message follows the language; message
    // stays English in both answers.
    json::value v = Send(method, target, body);
    EXPECT_EQ(v.at("code").as_int64(), code) << method << " " << target;
    EXPECT_EQ(v.at("message").as_string(), en) << method << " " << target;
    EXPECT_EQ(v.at("friendly_message").as_string(), en) << method << " " << target;
    EXPECT_TRUE(v.at("data").is_null());
    json::value z = Send(method, target, body, kZh);
    EXPECT_EQ(z.at("code").as_int64(), code) << method << " " << target;
    EXPECT_EQ(z.at("message").as_string(), en) << method << " " << target;
    EXPECT_EQ(z.at("friendly_message").as_string(), zh) << method << " " << target;
  }
  static void ExpectStateAbnormal(std::string_view method, std::string_view target,
                                  const std::string& body) {
    ExpectRefused(method, target, body, 200020, "contract state abnormal", "合约状态异常");
  }
  static void ExpectNoContract(const std::string& id) {
    ExpectRefused("GET", "/v1/contracts/" + id, "", 200012, "contract not exists", "合约不存在");
  }
  static std::string IdBody(const std::string& id, const std::string& extra = "") {
    // `extra` is pasted in behind the id and has to bring its own leading comma: id "x" with
    // `,"a":1` gives {"contract_id":"x","a":1}. Nothing is escaped, so both parts must already be
    // valid JSON text.
    return R"({"contract_id":")" + id + "\"" + extra + "}";
  }

  static inline Stack* stack_ = nullptr;
};

// Walks a connect contract through PENDING (1), TO_BE_CONFIRMED (4) and COMPLETED (6), and tries
// steps that do not fit at each stop. The key answered by the accept step is what the confirm step
// has to send back.
TEST_F(ContractRoutesTest, ConnectContractFromApplicationToCompletion) {
  const json::value created =
      Ok("POST", "/v1/contracts",
         R"({"source_meta":{"address":"10.70.0.1","port":"9443","name":"Dock",)"
         R"("realm":"dock.example"},"target_meta":{"address":"10.20.0.1","port":"9443"},)"
         R"("apply_message":"Dock asks to join"})");
  const std::string id(created.at("contract_id").as_string());
  ASSERT_FALSE(id.empty());
  json::value k = Contract(id);
  EXPECT_EQ(k.at("contract_type").as_int64(), 0);
  EXPECT_EQ(k.at("contract_status").as_int64(), 1);  // PENDING
  // The application gave only an address and a port for the target; the node id is filled in from
  // them.
  EXPECT_EQ(k.at("target_node_id").as_string(), "east");
  EXPECT_EQ(k.at("apply_message").as_string(), "Dock asks to join");

  const std::string confirm = "/v1/contracts/" + id + "/confirm";
  // Confirming before the accept is refused for the state, not for the key, although this key is
  // not a valid one either.
  ExpectStateAbnormal("PUT", confirm, IdBody(id, R"(,"public_key":"AAAA")"));

  const std::string key(
      Ok("PUT", "/v1/contracts/" + id + "/accept", IdBody(id, R"(,"accept_message":"welcome")"))
          .at("public_key")
          .as_string());
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, hence
  // 44 characters.
  EXPECT_EQ(key.size(), 44u);                                   // 32 bytes
  EXPECT_EQ(Contract(id).at("contract_status").as_int64(), 4);  // TO_BE_CONFIRMED
  ExpectStateAbnormal("PUT", "/v1/contracts/" + id + "/accept", IdBody(id));

  // A key the accept did not answer; a text that decodes to no bytes at all.
  ExpectRefused("PUT", confirm,
                IdBody(id, R"(,"public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")"),
                200022, "public key verify error", "公钥验证错误");
  // Text that can not be decoded is answered like a missing key. The decoding error itself shows
  // up only in the service log, which the end of this test checks.
  ExpectRefused("PUT", confirm, IdBody(id, R"(,"public_key":"!!!!")"), 200004,
                "request parameter public key required", "请求参数的公钥不能为空");
  // The two refused keys left the contract in TO_BE_CONFIRMED, so the right key still completes
  // it. A step without a result answers an empty object, not null.
  EXPECT_TRUE(
      Ok("PUT", confirm, IdBody(id, R"(,"public_key":")" + key + "\"")).as_object().empty());

  k = Contract(id);
  EXPECT_EQ(k.at("contract_status").as_int64(), 6);  // COMPLETED
  EXPECT_EQ(k.at("accept_message").as_string(), "welcome");
  EXPECT_EQ(k.at("accept_public_key").as_string(), key);
  // Even the right key is refused once the contract is COMPLETED; confirming is not repeatable.
  ExpectStateAbnormal("PUT", confirm, IdBody(id, R"(,"public_key":")" + key + "\""));
  ExpectStateAbnormal("PUT", "/v1/contracts/" + id + "/reject", IdBody(id));
  const std::string_view decode_failed =
      "[ConfirmConnectContract] do DecodeBase64 public_key failed, err:illegal base64 data at "
      "input byte 0";
  // ServiceLogWith waits for the text but returns the log in either case, so the text has to be
  // looked up again here.
  EXPECT_NE(stack_->ServiceLogWith(decode_failed).find(decode_failed), std::string::npos);
}

TEST_F(ContractRoutesTest, ConnectContractRejectedWithItsReason) {
  // The path names another contract: the body's id is the one that counts.
  EXPECT_TRUE(Ok("PUT", "/v1/contracts/c-harbor/reject",
                 IdBody("c-south", R"(,"reject_message":"not this year")"))
                  .as_object()
                  .empty());
  json::value k = Contract("c-south");
  EXPECT_EQ(k.at("contract_status").as_int64(), 3);  // REJECTED
  EXPECT_EQ(k.at("reject_message").as_string(), "not this year");
  // The contract named in the path keeps its status 0, which shows that the rejection went to the
  // body's id alone.
  EXPECT_EQ(Contract("c-harbor").at("contract_status").as_int64(), 0);
  ExpectStateAbnormal("PUT", "/v1/contracts/c-south/reject", IdBody("c-south"));
  ExpectStateAbnormal("PUT", "/v1/contracts/c-south/accept", IdBody("c-south"));
  ExpectNoContract("nope");
  // t-east-west is a trust contract. The connect route answers that its id is incorrect instead of
  // reporting its state.
  ExpectRefused("PUT", "/v1/contracts/x/accept", IdBody("t-east-west"), 200003,
                "request parameter contract id incorrect", "请求参数的合约ID为空或无效");
}

// Follows a trust contract to COMPLETED and then through removal, which takes two steps: pre moves
// it to DELETING (9), and after that confirm deletes it or reject restores it.
TEST_F(ContractRoutesTest, TrustContractThroughAcceptanceAndRemoval) {
  const std::string id(Ok("POST", "/v1/contracts/trust",
                          R"({"node_id":"east-a","audit_node_ids":["root","west"],)"
                          R"("apply_message":"share the plans"})")
                           .at("contract_id")
                           .as_string());
  json::value k = Contract(id);
  EXPECT_EQ(k.at("contract_type").as_int64(), 1);
  EXPECT_EQ(k.at("contract_status").as_int64(), 1);  // PENDING
  // The request spells this field audit_node_ids, but the answer spells it auditNode_ids. The
  // order of the ids is kept.
  EXPECT_EQ(k.at("auditNode_ids"), json::parse(R"(["root","west"])"));
  // The first application is still PENDING at this point, and that is already enough to refuse a
  // second one for the same target node.
  ExpectRefused("POST", "/v1/contracts/trust", R"({"node_id":"east-a","apply_message":"again"})",
                200024, "contract of target node already exist", "与目标节点的合约关系已经存在");

  // Removal can not begin while the contract is PENDING; the same call succeeds below once it is
  // COMPLETED.
  ExpectStateAbnormal("DELETE", "/v1/contract/trust/pre", IdBody(id));
  EXPECT_TRUE(Ok("POST", "/v1/contracts/trust/accept", IdBody(id, R"(,"accept_message":"ok")"))
                  .as_object()
                  .empty());
  EXPECT_EQ(Contract(id).at("contract_status").as_int64(), 6);  // COMPLETED
  // In COMPLETED the application can no longer be answered, and a removal that was not begun can
  // be neither confirmed nor rejected.
  ExpectStateAbnormal("POST", "/v1/contracts/trust/accept", IdBody(id));
  ExpectStateAbnormal("POST", "/v1/contracts/trust/reject", IdBody(id));
  ExpectStateAbnormal("DELETE", "/v1/contract/trust/confirm", IdBody(id));
  ExpectStateAbnormal("DELETE", "/v1/contract/trust/reject", IdBody(id));

  // Pre-remove, reject the removal: the contract is back as it was.
  EXPECT_TRUE(Ok("DELETE", "/v1/contract/trust/pre", IdBody(id)).as_object().empty());
  EXPECT_EQ(Contract(id).at("contract_status").as_int64(), 9);  // DELETING
  // While DELETING, the direct delete is refused and so is a second pre step; only confirm or
  // reject leads out.
  ExpectStateAbnormal("DELETE", "/v1/contract/trust", IdBody(id));
  ExpectStateAbnormal("DELETE", "/v1/contract/trust/pre", IdBody(id));
  EXPECT_TRUE(Ok("DELETE", "/v1/contract/trust/reject", IdBody(id)).as_object().empty());
  EXPECT_EQ(Contract(id).at("contract_status").as_int64(), 6);

  // Pre-remove again and confirm: the contract is gone.
  Ok("DELETE", "/v1/contract/trust/pre", IdBody(id));
  EXPECT_TRUE(Ok("DELETE", "/v1/contract/trust/confirm", IdBody(id)).as_object().empty());
  ExpectNoContract(id);
  // Repeating the confirm finds no contract any more, so the answer is 200012 and not the state
  // error.
  ExpectRefused("DELETE", "/v1/contract/trust/confirm", IdBody(id), 200012, "contract not exists",
                "合约不存在");
}

TEST_F(ContractRoutesTest, TrustContractRejectedThenRemoved) {
  const std::string id(
      Ok("POST", "/v1/contracts/trust", R"({"node_id":"east-b","apply_message":""})")
          .at("contract_id")
          .as_string());
  // An application that names no audit nodes reads back as null, not as an empty array.
  EXPECT_TRUE(Contract(id).at("auditNode_ids").is_null());
  EXPECT_TRUE(Ok("POST", "/v1/contracts/trust/reject", IdBody(id, R"(,"reject_message":"no")"))
                  .as_object()
                  .empty());
  json::value k = Contract(id);
  EXPECT_EQ(k.at("contract_status").as_int64(), 3);  // REJECTED
  EXPECT_EQ(k.at("reject_message").as_string(), "no");
  ExpectStateAbnormal("POST", "/v1/contracts/trust/accept", IdBody(id));
  // A REJECTED contract goes away with one direct delete, without the pre and confirm steps that a
  // completed one needs.
  EXPECT_TRUE(Ok("DELETE", "/v1/contract/trust", IdBody(id)).as_object().empty());
  ExpectNoContract(id);
  ExpectRefused("POST", "/v1/contracts/trust", R"({"node_id":"nowhere","apply_message":""})",
                200013, "node not exists", "节点不存在");
}

TEST_F(ContractRoutesTest, ContractQuery) {
  // Repeating a key adds another value to the filter: two known ids select two contracts. The
  // value under the differently cased key adds no row.
  json::value page = Ok("GET",
                        "/v1/contracts?filter_option.contract_id_filters=c-south"
                        "&Filter_Option.Contract_Id_Filters=ignored"
                        "&filter_option.contract_id_filters=t-east-west");
  EXPECT_EQ(page.at("count").as_int64(), 2);
  EXPECT_EQ(page.at("total").as_int64(), 2);
  ASSERT_EQ(page.at("contracts").as_array().size(), 2u);

  // The upper-case key still filters by type. The limit cuts count to the 2 rows on this page,
  // while total gives all 5 matches.
  page = Ok("GET", "/v1/contracts?FILTER_OPTION.TYPE_FILTERS=1&paging_config.limit=2");
  EXPECT_EQ(page.at("count").as_int64(), 2);
  EXPECT_EQ(page.at("total").as_int64(), 5);
  for (const json::value& k : page.at("contracts").as_array()) {
    EXPECT_EQ(k.at("contract_type").as_int64(), 1);
  }

  page = Ok("GET", "/v1/contracts?filter_option.contract_id_filters=none");
  // A query without matches answers null for contracts, so a client can not rely on getting an
  // array.
  EXPECT_EQ(page, json::parse(R"({"count":0,"total":0,"contracts":null})"));
  // The query carried no paging keys, and the service logs them as offset 0 and limit 0.
  const std::string_view raw_request = "raw req:{PagingConfig:{Offset:0 Limit:0} FilterOption:";
  EXPECT_NE(stack_->ServiceLogWith(raw_request).find(raw_request), std::string::npos);

  // The queries above are in the call journal too; without clearing it, the last check of this
  // test would find them.
  ASSERT_FALSE(stack_->ClearBackendCalls());
  // A malformed escape is answered with status 400 and plain text instead of the envelope, which
  // is why this request bypasses Send and its check for 200.
  auto bad = stack_->Get("/v1/contracts?filter_option.source_node_filters=%zz");
  ASSERT_FALSE(bad.error);
  EXPECT_EQ(bad.value.status, 400u);
  EXPECT_EQ(bad.value.body, R"(invalid URL escape "%zz")");
  const std::string_view bad_escape = R"(err: invalid URL escape "%zz")";
  EXPECT_NE(stack_->ServiceLogWith(bad_escape).find(bad_escape), std::string::npos);
  // A value that is not a number passes the URL decoding but fails to bind, so it is answered with
  // code 200009 inside a normal envelope.
  ExpectRefused("GET", "/v1/contracts?paging_config.limit=abc", "", 200009, "server internal error",
                "服务器内部错误");
  auto calls = stack_->BackendCalls();
  ASSERT_FALSE(calls.error);
  EXPECT_FALSE(calls.value.as_object().contains("QueryContracts")) << calls.value;
}

TEST_F(ContractRoutesTest, BadBodiesNeverReachTheBackend) {
  ASSERT_FALSE(stack_->ClearBackendCalls());
  // This is 100 arrays nested in each other: well-formed JSON, but deep, and of the wrong type for
  // an id.
  std::string deep = R"({"contract_id":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // The cases mix broken syntax, null, wrong types, missing keys and bodies that are not objects.
  // Their ids mostly name existing contracts, so a body that slipped through could really change
  // something.
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  } cases[] = {
      {"POST", "/v1/contracts", "{not json"},
      {"POST", "/v1/contracts", R"({"source_meta":null})"},
      {"POST", "/v1/contracts", R"({"target_meta":[]})"},
      {"PUT", "/v1/contracts/c-south/accept", "{}"},
      {"PUT", "/v1/contracts/c-south/accept", R"({"contract_id":7})"},
      {"PUT", "/v1/contracts/c-south/confirm", R"({"public_key":"AAAA"})"},
      {"PUT", "/v1/contracts/c-south/confirm", R"({"contract_id":"c-south","public_key":null})"},
      {"PUT", "/v1/contracts/c-south/reject", R"(["c-south"])"},
      {"POST", "/v1/contracts/trust", R"({"node_id":"east-a"})"},
      {"POST", "/v1/contracts/trust/accept", R"({"accept_message":"ok"})"},
      {"POST", "/v1/contracts/trust/reject", deep},
      {"DELETE", "/v1/contract/trust/pre", "{}"},
      {"DELETE", "/v1/contract/trust/confirm", R"({"contract_id":["t-east-west"]})"},
      {"DELETE", "/v1/contract/trust/reject", "null"},
  };
  for (const Case& c : cases) {
    // No case body is empty, so Send passes each one as JSON. The expected answer is the same for
    // all of them and does not reveal which field was wrong.
    json::value v = Send(c.method, c.target, c.body);
    EXPECT_EQ(v, json::parse(R"({"code":200009,"message":"server internal error",)"
                             R"("friendly_message":"server internal error","data":null})"))
        << c.method << " " << c.target << " " << c.body.substr(0, 60);
  }
  // The journal has to be read before the Contract call below, because that lookup is a backend
  // call itself.
  auto calls = stack_->BackendCalls();
  ASSERT_FALSE(calls.error);
  EXPECT_TRUE(calls.value.as_object().empty()) << calls.value;
  // The service is still serving.
  EXPECT_EQ(Contract("c-south").at("id").as_string(), "c-south");
}

}  // namespace
}  // namespace qel::e2e
