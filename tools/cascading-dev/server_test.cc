// Failures as the backend sends them, fault injection and the control
// surface, dropping and restoring the server, and many concurrent clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <thread>
#include <vector>

#include "tools/cascading-dev/test_backend.h"

namespace qel::cascading_dev {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stub = pb::CascadingModule::Stub;

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// Sends one blocking HTTP/1.1 request over a connection of its own and reads the whole answer. The
// calls take no error code, so a refused connection throws and fails the test.
HttpAnswer Send(int port, http::verb method, const std::string& target,
                const std::string& body = "") {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.body() = body;
  // Sets Content-Length from the body, so this must come after the body is assigned.
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), res.body()};
}

// Drops the response and returns the status alone, as the tests here only ask whether and how the
// call failed.
grpc::Status GetContract(TestBackend& b, const std::string& id, const std::string& lang = "") {
  pb::GetContractRequest req;
  req.set_contract_id(id);
  pb::GetContractResponse resp;
  return b.Call(&Stub::GetContract, req, &resp, lang);
}

// Asks for a contract that does not exist under several language values. "zh-TW,zh;q=0.8" has to
// reach the Chinese text through its second choice, while "fr" and an empty value end at English.
TEST(FailureStatusTest, CarriesTheErrorRecordInTheCallersLanguage) {
  TestBackend b;
  struct Case {
    const char* lang;
    const char* text;
  } cases[] = {{"", "contract not exists"},
               {"en-US", "contract not exists"},
               {"zh-CN", "合约不存在"},
               {"zh-TW,zh;q=0.8", "合约不存在"},
               {"fr", "contract not exists"}};
  for (const Case& c : cases) {
    const grpc::Status status = GetContract(b, "c-none", c.lang);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << c.lang;
    const auto record = ErrorRecord(status);
    ASSERT_TRUE(record) << c.lang;
    EXPECT_EQ(record->code(), ::qel::common::ObjectNotExists);
    EXPECT_EQ(record->sub_code(), pb::ContractNotExists);
    // The plain message travels twice, in the status and in the record, and the two must agree.
    // Only localized_message depends on the language.
    EXPECT_EQ(record->message(), status.error_message());
    EXPECT_NE(record->message().find("c-none"), std::string::npos);
    EXPECT_EQ(record->localized_message(), c.text) << c.lang;
  }
}

// Every method of the service list is served (none falls back to the
// generated UNIMPLEMENTED) and journaled under its own name.
TEST(ServiceTest, EveryMethodIsServedUnderItsName) {
  // The requests sent below are empty, so many may well be refused. The test only rules out a
  // method that is not implemented or does not answer within five seconds.
  TestBackend b;
  std::vector<std::string> called;
#define QEL_CALL_ONE(method, request, response)                                     \
  {                                                                                 \
    pb::response resp;                                                              \
    const grpc::Status status =                                                     \
        b.Call(&Stub::method, pb::request(), &resp, "", std::chrono::seconds(5));   \
    EXPECT_NE(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << #method;     \
    EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << #method; \
    called.push_back(#method);                                                      \
  }
  // Expands the block above once for each method in the shared list, so a method added to the list
  // is called here without further edits.
  QEL_CASCADING_METHODS(QEL_CALL_ONE)
#undef QEL_CALL_ONE
  std::vector<std::string> journaled;
  for (const auto& [method, entry] : b.journal.Snapshot()) {
    EXPECT_EQ(entry.count, 1) << method;
    journaled.push_back(method);
  }
  // Only the called names are sorted, so the comparison also relies on Snapshot yielding its
  // entries in name order.
  std::sort(called.begin(), called.end());
  EXPECT_EQ(journaled, called);
  // Pins the length of the list, since both sides of the comparison above would shrink together if
  // a method were dropped from it. Adding or removing a method means changing this number.
  EXPECT_EQ(called.size(), 35u);
}

// Walks one backend through four kinds of rule: a counted failure, a bare failure for any method,
// a pure delay and a failure without end. The steps share the injector, so each must use up or
// delete its rule before the next begins.
TEST(FaultInjectionTest, FailsOrDelaysTheNextCallsOfAMethod) {
  TestBackend b;
  ASSERT_EQ(
      b.control
          .Handle(
              "POST", "/faults",
              R"({"method":"GetContract","times":2,"code":"UNAVAILABLE","sub_code":"NodeNotExists",
                            "message":"backend hiccup"})")
          .status,
      200u);
  // The rule has times 2, so these two calls use it up and the third call below reaches the model.
  // The localized text follows the sub code and the caller's language, while the plain message is
  // the one given in the rule.
  for (int i = 0; i < 2; ++i) {
    const grpc::Status status = GetContract(b, "c-south", "zh-CN");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    ASSERT_TRUE(ErrorRecord(status));
    EXPECT_EQ(ErrorRecord(status)->sub_code(), pb::NodeNotExists);
    EXPECT_EQ(ErrorRecord(status)->localized_message(), "节点不存在");
    EXPECT_EQ(status.error_message(), "backend hiccup");
  }
  EXPECT_TRUE(GetContract(b, "c-south").ok());

  // Without a sub code the failure is bare, as from a peer that sends no record.
  b.control.Handle("POST", "/faults", R"({"method":"*","code":13})");
  // The rule gave the code as the number 13, which is INTERNAL in gRPC, and "*" as the method,
  // which matches GetContract too.
  const grpc::Status bare = GetContract(b, "c-south");
  EXPECT_EQ(bare.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_FALSE(ErrorRecord(bare));

  b.control.Handle("POST", "/faults", R"({"method":"GetContract","delay_ms":300})");
  // A rule with a delay but no code holds the call back and then lets the model answer it, so the
  // call is both slow and successful. The steady clock keeps the measurement free of changes to
  // the system time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(GetContract(b, "c-south").ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // A times of -1 does not run out: the rule is still listed, fails two calls in a row and ends
  // only with the DELETE.
  b.control.Handle("POST", "/faults", R"({"method":"GetContract","times":-1,"code":"ABORTED"})");
  EXPECT_EQ(b.control.Handle("GET", "/faults", "").body.find("ABORTED") != std::string::npos, true);
  EXPECT_EQ(GetContract(b, "c-south").error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(GetContract(b, "c-south").error_code(), grpc::StatusCode::ABORTED);
  b.control.Handle("DELETE", "/faults", "");
  EXPECT_TRUE(GetContract(b, "c-south").ok());
}

TEST(FaultInjectionTest, RefusesFaultsItCanNotApply) {
  TestBackend b;
  // In order: broken JSON, no method, neither a code nor a delay, OK as a failure code, an unknown
  // code name, an unknown sub code name, a sub code with a delay but no status code, and a
  // negative delay.
  const char* bodies[] = {
      "not json",
      R"({"code":"UNAVAILABLE"})",
      R"({"method":"GetNode"})",
      R"({"method":"GetNode","code":"OK"})",
      R"({"method":"GetNode","code":"SOMETIMES"})",
      R"({"method":"GetNode","code":14,"sub_code":"NoSuchCode"})",
      R"({"method":"GetNode","sub_code":13,"delay_ms":5})",
      R"({"method":"GetNode","delay_ms":-1})",
  };
  for (const char* body : bodies)
    EXPECT_EQ(b.control.Handle("POST", "/faults", body).status, 400u) << body;
  // A refused rule must leave nothing behind, so the list is still empty after all the bad
  // requests.
  EXPECT_EQ(b.control.Handle("GET", "/faults", "").body, "[]");
  EXPECT_EQ(b.control.Handle("GET", "/nowhere", "").status, 404u);
}

// Drives the server over real HTTP, unlike the tests that call Handle directly. The contract is
// created before the drop and looked up after the restore, which proves that the model was not
// rebuilt with the server.
TEST(ControlSurfaceTest, DropsAndRestoresTheServerOnTheSamePortKeepingTheData) {
  TestBackend b;
  // An Error converts to true when something failed, so ASSERT_FALSE means the control surface
  // started. Port 0 takes a free port, which b.control.port() reports afterwards.
  ASSERT_FALSE(b.control.Start("127.0.0.1", 0));
  // Remembered before the drop, to compare with the port reported while dropped and after the
  // restore.
  const int port = b.server.port();

  pb::CreateTrustRelationRequest create;
  create.set_node_id("east-b");
  pb::CreateTrustRelationResponse created;
  ASSERT_TRUE(b.Call(&Stub::CreateTrustRelation, create, &created).ok());

  HttpAnswer drop = Send(b.control.port(), http::verb::post, "/server/drop");
  EXPECT_EQ(drop.status, 200u);
  // UNAVAILABLE comes from the client side of gRPC, as nobody listens on the port any more. A
  // NOT_FOUND here would mean that the server still answers.
  EXPECT_EQ(GetContract(b, created.contract_id()).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Send(b.control.port(), http::verb::get, "/health").body,
            R"({"serving":false,"port":)" + std::to_string(port) + "}");

  EXPECT_EQ(Send(b.control.port(), http::verb::post, "/server/restore").status, 200u);
  EXPECT_EQ(b.server.port(), port);
  // A fresh channel need not wait out the old one's reconnect backoff.
  b.channel = grpc::CreateChannel(b.server.address(), grpc::InsecureChannelCredentials());
  // A stub stays bound to the channel it was made from, so replacing the channel alone would keep
  // the calls on the old one.
  b.stub = pb::CascadingModule::NewStub(b.channel);
  EXPECT_TRUE(GetContract(b, created.contract_id()).ok());

  EXPECT_EQ(Send(b.control.port(), http::verb::post, "/reset").status, 200u);
  // NOT_FOUND and not UNAVAILABLE: the reset empties the data while the server goes on serving.
  EXPECT_EQ(GetContract(b, created.contract_id()).error_code(), grpc::StatusCode::NOT_FOUND);
}

// Two calls of one method share one journal entry: the count adds up to 2, while the request and
// language are those of the later call, "c-harbor" and "en".
TEST(ControlSurfaceTest, JournalShowsWhatWasAsked) {
  TestBackend b;
  GetContract(b, "c-south", "zh-CN");
  GetContract(b, "c-harbor", "en");
  boost::system::error_code ec;
  const boost::json::value calls =
      boost::json::parse(b.control.Handle("GET", "/calls", "").body, ec);
  ASSERT_FALSE(ec);
  const auto& entry = calls.at("GetContract");
  EXPECT_EQ(entry.at("count").as_int64(), 2);
  EXPECT_EQ(entry.at("last_request").at("contract_id").as_string(), "c-harbor");
  EXPECT_EQ(entry.at("last_lang").as_string(), "en");
  b.control.Handle("DELETE", "/calls", "");
  EXPECT_EQ(b.control.Handle("GET", "/calls", "").body, "{}");
}

TEST(ControlSurfaceTest, ListensOnLoopbackOnly) {
  TestBackend b;
  EXPECT_TRUE(b.control.Start("0.0.0.0", 0));
  DevServer other(&b.model, &b.invoker, &b.faults, &b.journal);
  EXPECT_TRUE(other.Start("0.0.0.0", 0));
}

// Runs 12 threads of 15 rounds, 180 rounds in all, against one model, and then checks totals that
// hold for any interleaving. A lost update or a trust contract created twice would shift at least
// one of them.
TEST(ConcurrencyTest, ManyClientsKeepTheModelConsistent) {
  TestBackend b;
  constexpr int kThreads = 12;
  constexpr int kRounds = 15;
  // Taken before the threads start, so the final check can count only what they added.
  pb::CountContractsResponse before;
  ASSERT_TRUE(b.Call(&Stub::CountContracts, pb::CountContractsRequest(), &before).ok());

  // The threads only count, and the expectations run after the join. The counters are atomic
  // because all threads increment them.
  std::atomic<int> joined{0}, trusted{0}, refused_trust{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Each round: one applicant joins the current node, and every thread
        // races to create one of the same two trust contracts.
        pb::CreateConnectToParentNodeRequest create;
        create.mutable_source_meta()->set_address("10.99." + std::to_string(t) + "." +
                                                  std::to_string(r));
        create.mutable_target_meta()->set_address("10.20.0.1");
        pb::CreateConnectToParentNodeResponse created;
        pb::AcceptConnectToParentNodeContractRequest accept;
        pb::AcceptConnectToParentNodeContractResponse accepted;
        pb::ConfirmConnectToParentNodeContractRequest confirm;
        pb::ConfirmConnectToParentNodeContractResponse confirmed;
        // The three steps depend on each other: accept and confirm need the contract id from
        // create, and confirm also needs the public key that accept returns. A failure at any step
        // leaves `joined` short of 180.
        if (b.Call(&Stub::CreateConnectToParentNode, create, &created).ok()) {
          accept.set_contract_id(created.contract_id());
          confirm.set_contract_id(created.contract_id());
          if (b.Call(&Stub::AcceptConnectToParentNodeContract, accept, &accepted).ok()) {
            confirm.set_public_key(accepted.public_key());
            if (b.Call(&Stub::ConfirmConnectToParentNodeContract, confirm, &confirmed).ok())
              ++joined;
          }
        }
        pb::CreateTrustRelationRequest trust;
        // Odd rounds aim at "east-b" and even ones at "east-c", so all threads compete for the
        // same two targets throughout the run.
        trust.set_node_id(r % 2 ? "east-b" : "east-c");
        pb::CreateTrustRelationResponse trust_resp;
        const int code = SubCode(b.Call(&Stub::CreateTrustRelation, trust, &trust_resp));
        if (code == pb::Succeed) {
          ++trusted;
        } else if (code == pb::ContractOfTargetNodeAlreadyExist) {
          ++refused_trust;
        } else {
          // Any other outcome, including a transport failure, lands here and fails the test
          // through the zero expected below.
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(joined, kThreads * kRounds);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(trusted, 2);  // one live trust contract per target, however the calls interleave
  // Of the 180 attempts 2 succeed, so the remaining 178 must all be refused as duplicates.
  EXPECT_EQ(refused_trust, kThreads * kRounds - 2);
  pb::CountCurrentNodeChildrenNodesResponse children;
  ASSERT_TRUE(b.Call(&Stub::CountCurrentNodeChildrenNodes,
                     pb::CountCurrentNodeChildrenNodesRequest(), &children)
                  .ok());
  // The 3 children that were there before plus 180 that joined make 183.
  EXPECT_EQ(children.total(), 3 + kThreads * kRounds);
  pb::CountContractsResponse after;
  ASSERT_TRUE(b.Call(&Stub::CountContracts, pb::CountContractsRequest(), &after).ok());
  // Each join leaves one contract and each target one trust contract, so the total grows by 180 +
  // 2 = 182. Refused attempts must not leave a contract behind.
  EXPECT_EQ(after.total(), before.total() + kThreads * kRounds + 2);
}

}  // namespace
}  // namespace qel::cascading_dev
