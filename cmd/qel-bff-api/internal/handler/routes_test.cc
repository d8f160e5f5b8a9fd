// The route table end to end inside one process: real HTTP on a loopback
// port into the server, real gRPC on another into a programmable backend.

#include "cmd/qel-bff-api/internal/handler/routes.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/rpc/status.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/tovra/common/errors.pb.h"
#include "api/tovra/svc/cascading/cascading.grpc.pb.h"
#include "cmd/qel-bff-api/internal/entity/codes.h"
#include "framework/i18n/i18n.h"
#include "framework/log/process_log.h"
#include "framework/logx/logx.h"
#include "pkg/languages/languages.h"

namespace qel::app::handler {
namespace {

namespace pb = ::tovra::qel::cascading;
namespace http = boost::beast::http;

// The node methods of the backend, answering as the test says.
class Backend final : public pb::CascadingModule::CallbackService {
 public:
  // Fills the answer and returns the call's status.
  using Answer = std::function<grpc::Status(const google::protobuf::Message& req,
                                            google::protobuf::Message* resp)>;

  // Starts a real gRPC server on a free loopback port. Port 0 in the address lets the system
  // choose, so several test processes can run at once without agreeing on a number.
  Backend() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    // AddListeningPort only remembers where to put the chosen port; BuildAndStart writes it into
    // `port_`. Until this has returned, address() would still give port 0.
    server_ = builder.BuildAndStart();
  }
  // The explicit shutdown is needed because members die in reverse order: `calls_`, `answer_` and
  // `mu_` go before `server_`, and a call still running would then use destroyed members. Shutdown
  // waits for running calls to finish.
  ~Backend() override { server_->Shutdown(); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Replaces the behaviour of the whole backend at once, whatever the method called. It stays
  // until the next Set or Reset, and calls that have already copied the old answer finish with
  // that one.
  void Set(Answer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
  }
  // "Method request-text lang" of each call so far.
  std::vector<std::string> Calls() {
    // Hands out a copy made under the lock, so a test can compare the list while gRPC threads may
    // still append to it.
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Forgets the recorded calls and the answer together. With no answer set, the listed methods
  // succeed with an empty response, which several tests rely on instead of calling Set.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
    answer_ = nullptr;
  }

// Each use overrides one method of the generated service and passes its name and messages to
// Serve. It counts on the protobuf types being named after the method, as in GetNode,
// GetNodeRequest and GetNodeResponse. A backend method that is not listed below keeps the
// generated default and is answered as unimplemented.
#define QEL_BACKEND_METHOD(method)                                                             \
  grpc::ServerUnaryReactor* method(grpc::CallbackServerContext* ctx,                           \
                                   const pb::method##Request* req, pb::method##Response* resp) \
      override {                                                                               \
    return Serve(ctx, #method, *req, resp);                                                    \
  }
  QEL_BACKEND_METHOD(GetNode)
  QEL_BACKEND_METHOD(GetCurrentNode)
  QEL_BACKEND_METHOD(GetCurrentNodeChildrenNodes)
  QEL_BACKEND_METHOD(GetCurrentNodeParentNode)
  QEL_BACKEND_METHOD(GetNodeTree)
  QEL_BACKEND_METHOD(GetNodeTreeLevel)
  QEL_BACKEND_METHOD(RefreshNodeTree)
  QEL_BACKEND_METHOD(CreateConnectToParentNode)
  QEL_BACKEND_METHOD(GetContract)
  QEL_BACKEND_METHOD(AcceptConnectToParentNodeContract)
  QEL_BACKEND_METHOD(ConfirmConnectToParentNodeContract)
  QEL_BACKEND_METHOD(RejectConnectToParentNodeContract)
  QEL_BACKEND_METHOD(CreateTrustRelation)
  QEL_BACKEND_METHOD(AcceptTrustRelation)
  QEL_BACKEND_METHOD(RejectTrustRelation)
  QEL_BACKEND_METHOD(RemoveTrustRelation)
  QEL_BACKEND_METHOD(PreRemoveTrustRelation)
  QEL_BACKEND_METHOD(ConfirmRemoveTrustRelation)
  QEL_BACKEND_METHOD(RejectRemoveTrustRelation)
  QEL_BACKEND_METHOD(QueryContracts)
  QEL_BACKEND_METHOD(CountContracts)
  QEL_BACKEND_METHOD(QueryNodes)
  QEL_BACKEND_METHOD(CountCurrentNodeChildrenNodes)
  QEL_BACKEND_METHOD(UpdateNode)
  QEL_BACKEND_METHOD(RemoveNode)
  QEL_BACKEND_METHOD(CheckRemoveNode)
  QEL_BACKEND_METHOD(PreRemoveNode)
  QEL_BACKEND_METHOD(ConfirmRemoveNode)
  QEL_BACKEND_METHOD(RejectRemoveNode)
  QEL_BACKEND_METHOD(BatchInvokeNodeService)
#undef QEL_BACKEND_METHOD

 private:
  // The common body of the listed methods: it records the call, then lets the current answer fill
  // `resp` and choose the status. It runs on gRPC's threads, not on the test's thread.
  grpc::ServerUnaryReactor* Serve(grpc::CallbackServerContext* ctx, const char* method,
                                  const google::protobuf::Message& req,
                                  google::protobuf::Message* resp) {
    std::string lang = "<none>";
    auto it = ctx->client_metadata().find("lang");
    // Metadata values are not zero-terminated, so both pointer and size are needed for the copy.
    if (it != ctx->client_metadata().end()) lang.assign(it->second.data(), it->second.size());
    Answer answer;
    {
      // The lock covers just the record and the copy of the answer. The answer itself runs after
      // it is released, so a slow one does not hold up other calls, and one that used Calls or Set
      // would not deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before it is answered, so a failing call counts too. The one-line protobuf text
      // leaves out plain fields that hold their default: a request for contract c1 gives
      // `GetContract {contract_id: "c1"} lang=`, while an empty one gives `GetNodeTree {} lang=`.
      calls_.push_back(std::string(method) + " {" + req.ShortDebugString() + "} lang=" + lang);
      answer = answer_;
    }
    grpc::Status status = answer ? answer(req, resp) : grpc::Status::OK;
    // The default reactor belongs to the call's context, so nothing here deletes it. Finishing it
    // before it is returned is allowed and suits an answer that is complete at once.
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }

  // Written once while the server starts, and read afterwards without the lock.
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  // Guards `answer_` and `calls_`, which the test thread and gRPC's threads share.
  std::mutex mu_;
  // Null stands for success with an empty response.
  Answer answer_;
  // In the order the calls arrived, which the tests compare to check the sequence of a view's
  // calls.
  std::vector<std::string> calls_;
};

// An answer that fills the response from protobuf text.
Backend::Answer Reply(std::string text) {
  // The same text is parsed into whatever response type the called method has, so it must fit that
  // type. A misspelt or foreign field fails the test here with the text printed, rather than
  // passing on as an empty answer. The text is captured by value because the answer outlives this
  // function's arguments.
  return [text](const google::protobuf::Message&, google::protobuf::Message* resp) {
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, resp)) << text;
    return grpc::Status::OK;
  };
}

// A failure carrying the backend's error record as a status detail.
Backend::Answer Fail(int sub_code, std::string message, std::string localized) {
  // The record's main code is the same for each failure made here, so differences between the
  // codes callers read come from `sub_code`: 13 is answered as 200013, while 77, which has no
  // counterpart, becomes 200009.
  return [=](const google::protobuf::Message&, google::protobuf::Message*) {
    qel::common::ErrorMessage record;
    record.set_code(qel::common::ObjectNotExists);
    record.set_sub_code(sub_code);
    record.set_message(message);
    record.set_localized_message(localized);
    // gRPC carries error details as a serialised google.rpc.Status beside the plain code and
    // message. The record is packed into that status as a typed detail, which is where the client
    // side finds the sub code and the localized text.
    google::rpc::Status status;
    status.set_code(grpc::StatusCode::NOT_FOUND);
    status.set_message(message);
    status.add_details()->PackFrom(record);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, message, status.SerializeAsString());
  };
}

// Answers each method named in `answers` (by the method's name); any other
// method succeeds with an empty answer.
Backend::Answer ByMethod(std::map<std::string, Backend::Answer> answers) {
  // The map moves into the closure, so the answer stays usable after the caller's map is gone.
  // Calls may run it at the same time; they only read the map.
  return [answers = std::move(answers)](const google::protobuf::Message& req,
                                        google::protobuf::Message* resp) {
    // An answer is not told the method's name, so it is derived from the response type:
    // "QueryNodesResponse" has 18 characters, and taking off the 8 of "Response" leaves
    // "QueryNodes". A key that matches no method name is silently unused, and that method then
    // succeeds empty.
    std::string method = resp->GetDescriptor()->name();
    method.resize(method.size() - std::string_view("Response").size());
    auto it = answers.find(method);
    return it == answers.end() ? grpc::Status::OK : it->second(req, resp);
  };
}

// What the HTTP client read back, copied out of the parsed response. A header the server did not
// send is left as an empty string. Inside Backend the same name means the function type that makes
// a gRPC answer.
struct Answer {
  unsigned status = 0;
  std::string allow;
  std::string content_type;
  std::string body;
};

// One backend, one service context and one HTTP server serve the whole suite, because starting
// them for each test would be slow. The tests therefore share the call record and the log lines,
// which SetUp clears, and they must run one after another within a process.
class RoutesTest : public ::testing::Test {
 protected:
  // Builds the chain from its far end: the backend first, as its port goes into the client's
  // target, then the client, the context that holds it, the server, its routes, and last the start
  // of listening.
  static void SetUpTestSuite() {
    // Local time in this process is UTC whatever the machine's zone. The tzset call makes the C
    // library read the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
    // Lines of this log are dropped; the expectations look at the lines that go through logx.
    log::SetSink([](std::string_view) {});
    // Set once: the sink runs under the log's own lock, so setting it while
    // holding log_mu_ could deadlock against a server thread writing a line.
    logx::SetSink([](std::string_view line) {
      // Runs on whichever thread writes the line, often a server thread, so the shared list is
      // locked here as well as in the readers.
      std::lock_guard<std::mutex> lock(log_mu_);
      log_lines_.emplace_back(line);
    });
    // The languages are registered before the catalogue is loaded. The directory named next does
    // not exist and loading must succeed all the same, so the texts expected below cannot come
    // from files there.
    languages::RegisterLanguages();
    ASSERT_FALSE(i18n::LoadCatalogue("/nonexistent/languages"));
    entity::RegisterProgramCodes();

    backend_ = new Backend();
    config::Config c;
    c.CascadingClient.Client.Target = backend_->address();
    c.CascadingClient.Client.Insecure = true;
    // The call counts in the tests are exact, so a change to how often the client repeats a failed
    // call can break the tests that use Fail.
    c.CascadingClient.Client.Retry.Retries = 1;
    c.CascadingClient.MaxCallRecvMsgSize = 1 << 24;
    c.CascadingClient.MaxCallSendMsgSize = 1 << 24;
    c.Rest.Name = "routes-test";
    c.Rest.Host = "127.0.0.1";
    // Port 0 again lets the system choose; Do asks the running server for the real number.
    c.Rest.Port = 0;
    // 16 MiB, deliberately more than the 9 MiB body in RefusedRequests. A smaller limit would let
    // the server turn that body away before the binder, whose own refusal is what that test
    // expects.
    c.Rest.MaxBytes = 16 << 20;
    // The expected log texts, such as `method=ListUnTrustedCascadingNode`, are written for the
    // plain encoding, and many of them are progress lines that a stricter level could drop.
    c.Rest.Log.Level = "debug";
    c.Rest.Log.Encoding = "plain";
    // Its fixed port would clash with another test process running at once.
    c.Rest.DevServer.Enabled = false;
    auto client = cascading::NewCascadingClient(c.CascadingClient);
    ASSERT_FALSE(client.error) << client.error.Text();
    // Handlers keep a pointer to this object, so it lives on the heap for the whole suite and is
    // deleted after the server.
    svc_ctx_ =
        new svc::ServiceContext{.Config = c, .CascadingClient = client.value, .ErrorParser = {}};
    auto server = rest::Server::New(c.Rest, rest::ServerOptions{.threads = 2});
    ASSERT_FALSE(server.error) << server.error.Text();
    // The static pointer takes ownership from here, and TearDownTestSuite deletes it. If an
    // assertion above ends the set-up early, the pointer is still null and deleting it does
    // nothing.
    server_ = server.value.release();
    // An error converts to true when something failed, so success is the false case. The routes go
    // on before Start, while no request can arrive yet.
    ASSERT_FALSE(RegisterHandlers(*server_, *svc_ctx_));
    ASSERT_FALSE(server_->Start());
  }
  static void TearDownTestSuite() {
    // The server goes first because its handlers use the context, and the context's client talks
    // to the backend. The log sinks are taken off last, once no server thread is left to write
    // through them.
    delete server_;
    delete svc_ctx_;
    delete backend_;
    logx::SetSink(nullptr);
    log::SetSink(nullptr);
  }
  // Also called by hand inside the table-driven tests, before each case, so that a case sees just
  // its own calls and log lines.
  void SetUp() override {
    // Done before `log_mu_` is taken, so the backend's lock and the log lock are not held
    // together.
    backend_->Reset();
    std::lock_guard<std::mutex> lock(log_mu_);
    log_lines_.clear();
  }

  // Sends one request over a new connection and blocks until the whole answer is read. The calls
  // are synchronous, so the io_context need not run. A failed connect, write or read throws, which
  // the test framework reports as a failure of the running test.
  static Answer Do(std::string_view method, std::string_view target, std::string body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->Port()});
    // The number 11 is HTTP/1.1. The target is sent as written, without escaping, which lets tests
    // send broken escapes such as `%zz`; a caller must therefore escape whatever it wants escaped.
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    // Setting replaces an earlier value, so a header named twice in the list is sent once, with
    // the later value.
    for (const auto& [k, v] : headers) req.set(k, v);
    // Without a body no Content-Length is sent, so the server sees a request that declares none.
    // The cases named "without body" depend on this.
    if (!body.empty()) {
      req.body() = std::move(body);
      // Derives Content-Length from the body, so it has to follow the assignment.
      req.prepare_payload();
    }
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast stops reading a response body at 8 MiB unless told otherwise; this raises the limit to
    // 64 MiB.
    parser.body_limit(64 << 20);
    http::read(socket, buffer, parser);
    const auto& res = parser.get();
    // The strings are copied because the parser and its buffer end with this function.
    return Answer{res.result_int(), std::string(res[http::field::allow]),
                  std::string(res[http::field::content_type]), res.body()};
  }
  // Sends the text unchecked, so it may be broken JSON, and the content type may contradict it.
  // The refusal tests use both freedoms.
  static Answer Json(std::string_view method, std::string_view target, std::string body,
                     std::string content_type = "application/json") {
    return Do(method, target, std::move(body), {{"Content-Type", content_type}});
  }

  // A snapshot under the lock; lines written after it are missing from the result.
  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_lines_;
  }
  // Looks for the text anywhere within a single line, so an expectation may be just a piece of a
  // line but cannot span two. Lines since the last SetUp count, whichever request wrote them.
  bool Logged(std::string_view text) {
    for (const std::string& l : LogLines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Lines after the answer may reach the sink a moment after the caller has
  // read it: wait for them a little.
  bool LoggedSoon(std::string_view text) {
    // Up to 200 tries 10 ms apart, so about two seconds before giving up. A line that is there
    // costs no wait, whereas a missing one costs the full time, which makes this a poor way to
    // check that a line is absent.
    for (int i = 0; i < 200; ++i) {
      if (Logged(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // These three are owned by the suite through plain pointers: made in SetUpTestSuite, deleted in
  // TearDownTestSuite, and shared by the tests in between.
  static inline Backend* backend_ = nullptr;
  static inline svc::ServiceContext* svc_ctx_ = nullptr;
  static inline rest::Server* server_ = nullptr;
  // Guards `log_lines_`. It is static, like the list, because the log sink captures no fixture
  // object.
  static inline std::mutex log_mu_;
  static inline std::vector<std::string> log_lines_;
};

constexpr std::string_view kNodeN1 =
    R"({"id":"n1","is_current":true,"is_root":true,"level":1,"parent_node_id":"",)"
    R"("meta":{"address":"10.0.0.1","name":"\u003croot\u003e","port":"8080","realm":"a.b"},)"
    R"("contract_id":"","create_at":"2023-11-14T22:13:20Z","communicate_at":"",)"
    R"("online_status":true})";
// 1700000000 seconds is 2023-11-14T22:13:20Z. The 5 nanoseconds are there to show that the answer
// drops fractions of a second.
constexpr std::string_view kNodeN1Text =
    R"(id: "n1" is_current: true is_root: true level: 1 online_status: true
       meta { address: "10.0.0.1" name: "<root>" port: "8080" realm: "a.b" }
       create_at { seconds: 1700000000 nanos: 5 })";

// Compares the whole body as text, so key order, spacing and escaping are part of what is checked,
// not just the values.
TEST_F(RoutesTest, CurrentNodeSuccessIsByteExact) {
  backend_->Set(Reply(R"(node_id: "n1" node_detail { )" + std::string(kNodeN1Text) + "}"));
  Answer a = Do("GET", "/v1/nodes/current?details_required=true");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, R"({"code":0,"message":"success","friendly_message":"success",)"
                    R"("data":{"node_id":"n1","node_detail":)" +
                        std::string(kNodeN1) + "}}");
  // The query's "true" reaches the backend as a set boolean. The request names no language, and
  // the header still arrives, with an empty value.
  EXPECT_EQ(backend_->Calls(),
            std::vector<std::string>{"GetCurrentNode {details_required: true} lang="});
  EXPECT_TRUE(Logged("[GetCurrentNode] do GetCurrentNode...,req:{RequireDetails:true}"));
  EXPECT_TRUE(
      Logged("[GetCurrentNode] do CascadingClient.GetCurrentNode success, response:"
             "node_id: \"n1\" node_detail {"));
  // The record is logged as bare values in field order, so two spaces in a row mark an empty
  // field: the parent id after the level, the contract id after the meta, and the second time
  // before the last `true`. Unlike the JSON, the log keeps `<root>` unescaped.
  EXPECT_TRUE(
      Logged("resp:{n1 {n1 true true 1  {10.0.0.1 <root> 8080 a.b}  "
             "2023-11-14T22:13:20Z  true}} err:<nil>"));
  // A rule of 56 underscores accompanies a successful answer; BackendFailures checks that it is
  // absent after a failure.
  EXPECT_TRUE(Logged(std::string(56, '_')));
}

TEST_F(RoutesTest, BackendFailures) {
  // `want` is the complete body, while `want_log` is a piece of one log line. The name is printed
  // on failure, as the cases share one URL.
  struct Case {
    std::string name;
    Backend::Answer answer;
    std::string accept_language;
    std::string want;
    std::string want_log;
  };
  // Three ways a code is chosen. Sub code 13 has a counterpart, giving 200013 with the friendly
  // message in the caller's language and the plain message in English. Sub code 77 has none, so
  // the caller reads the general 200009 while the log keeps the 77. The last failure carries no
  // record at all and also ends as 200009.
  const Case cases[] = {
      {"sub code mapped, caller in Simplified Chinese", Fail(13, "no n9", "没有 n9"),
       "zh-CN,zh;q=0.9,en;q=0.8",
       R"({"code":200013,"message":"node not exists","friendly_message":"节点不存在",)"
       R"("data":null})",
       "[GetCurrentNode] do CascadingClient.GetCurrentNode failed, err:NodeNotExists "
       "msg:remote invoke error: no n9 friendly_msg:没有 n9"},
      {"sub code without counterpart", Fail(77, "odd", ""), "en",
       R"({"code":200009,"message":"server internal error",)"
       R"("friendly_message":"server internal error","data":null})",
       "failed, err:77 msg:remote invoke error: odd friendly_msg:remote invoke error: odd"},
      {"failure without details",
       [](const google::protobuf::Message&, google::protobuf::Message*) {
         // A bare status without serialised details, as a transport fault or a foreign server
         // would give. The log then quotes the gRPC code and description, since there is no
         // backend record to quote.
         return grpc::Status(grpc::StatusCode::INTERNAL, "boom");
       },
       "en",
       R"({"code":200009,"message":"server internal error",)"
       R"("friendly_message":"server internal error","data":null})",
       "failed, err:Succeed msg:rpc error: code = Internal desc = boom "
       "friendly_msg:server internal error:rpc error: code = Internal desc = boom"},
  };
  for (const Case& c : cases) {
    // Without this, a log line of an earlier case could satisfy the expectation of a later one.
    SetUp();
    backend_->Set(c.answer);
    // The value 1 is accepted as true here, where the success test wrote "true".
    Answer a = Do("GET", "/v1/nodes/current?details_required=1", "",
                  {{"Accept-Language", c.accept_language}});
    // A backend failure is still HTTP 200; callers learn of it from the code inside the envelope.
    EXPECT_EQ(a.status, 200u) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
    EXPECT_TRUE(Logged(c.want_log)) << c.name;
    // The failed operation has no record to log, so it shows as nil.
    EXPECT_TRUE(Logged("resp:<nil> err:")) << c.name;
    EXPECT_FALSE(Logged(std::string(56, '_'))) << c.name;
  }
}

// Each node query: what reaches the backend and what the caller reads.
TEST_F(RoutesTest, NodeQueries) {
  // `want_data` is what stands under "data" in a success envelope, and `want_call` leaves out the
  // " lang=" ending that the loop adds. An empty `want_request_line` means the log line is not
  // checked for that case.
  struct Case {
    std::string method;
    std::string target;
    std::string backend_answer;
    std::string want_call;
    std::string want_data;
    std::string want_request_line;
  };
  // The braces make the node's text usable as a nested message, as in `node {...}` or `nodes
  // {...}`.
  const std::string n1 = "{" + std::string(kNodeN1Text) + "}";
  // Points the table pins down: absent paging is still sent, as an empty `paging_config { }`; a
  // limit of -1 passes through unchanged; a `details_required` of 0 or false vanishes from the
  // request text because it is the default; and unknown query keys are ignored. An absent list
  // comes back as null, an absent map as {}.
  const Case cases[] = {
      {"GET", "/v1/nodes?id=n1&realm=a.b", "node " + n1, R"(GetNode {id: "n1" realm: "a.b"})",
       R"({"node":)" + std::string(kNodeN1) + "}", "[GetNode] do GetNodeRequest...,req:{n1 a.b}"},
      {"GET", "/v1/nodes", "", "GetNode {}", R"({"node":null})",
       "[GetNode] do GetNodeRequest...,req:{ }"},
      {"GET", "/v1/nodes/current?details_required=false", R"(node_id: "n1")", "GetCurrentNode {}",
       R"({"node_id":"n1","node_detail":null})", ""},
      {"GET", "/v1/nodes/current/children?details_required=true", "count: 0 total: 3",
       "GetCurrentNodeChildrenNodes {details_required: true paging_config { }}",
       R"({"count":0,"total":3,"children_node_ids":null,"node_details":{}})",
       "[GetCurrentNodeChildrenNodes] do GetCurrentNodeChildrenNodes...,"
       "req:{RequireDetails:true Offset:0 Limit:0}"},
      {"GET",
       "/v1/nodes/current/"
       "children?details_required=0&paging_config.offset=5&paging_config.limit=-1",
       R"(children_node_ids: "c" count: 1 total: 9 node_details { key: "c" value { id: "c" } })",
       "GetCurrentNodeChildrenNodes {paging_config { offset: 5 limit: -1 }}",
       R"({"count":1,"total":9,"children_node_ids":["c"],"node_details":{"c":{"id":"c",)"
       R"("is_current":false,"is_root":false,"level":0,"parent_node_id":"","meta":null,)"
       R"("contract_id":"","create_at":"","communicate_at":"","online_status":false}}})",
       ""},
      {"GET", "/v1/nodes/current/parent", "", "GetCurrentNodeParentNode {}", R"({"nodes":null})",
       "[GetCurrentNodeParentNode] do GetCurrentNodeParentNode...,req:{}"},
      {"GET", "/v1/nodes/tree?anything=goes", "nodes " + n1 + " nodes { id: \"n2\" }",
       "GetNodeTree {}",
       R"({"nodes":[)" + std::string(kNodeN1) +
           R"(,{"id":"n2","is_current":false,"is_root":false,"level":0,"parent_node_id":"",)"
           R"("meta":null,"contract_id":"","create_at":"","communicate_at":"",)"
           R"("online_status":false}]})",
       "[GetNodeTree] do GetNodeTree ... req:{}"},
      {"GET", "/v1/nodes/tree/level", "level: 4", "GetNodeTreeLevel {}", R"({"level":4})",
       "[GetNodeTreeLevel] do GetNodeTreeLevel...,req:{}"},
      {"POST", "/v1/nodes/tree/refresh", "", "RefreshNodeTree {}", R"({"nodes":null})",
       "[RefreshNodeTree] do RefreshNodeTree...,req:{}"},
  };
  // Each case clears the records, sets the backend's answer, sends one request, and then compares
  // the body, the backend's view and the log.
  for (const Case& c : cases) {
    SetUp();
    backend_->Set(Reply(c.backend_answer));
    Answer a = Do(c.method, c.target);
    EXPECT_EQ(a.body, R"({"code":0,"message":"success","friendly_message":"success","data":)" +
                          c.want_data + "}")
        << c.target;
    // Comparing the whole list also proves that the backend was called exactly once.
    EXPECT_EQ(backend_->Calls(), std::vector<std::string>{c.want_call + " lang="}) << c.target;
    if (!c.want_request_line.empty()) {
      EXPECT_TRUE(Logged(c.want_request_line)) << c.target;
    }
  }
  // SetUp cleared the earlier lines, so this sees just the last case, the refresh. A case added
  // after that one would break this check.
  EXPECT_TRUE(Logged("[RefreshNodeTree] do CascadingClient.RefreshNodeTree success, response:"));
}

// Each change route: what reaches the backend, what the caller reads, and
// the request line.
TEST_F(RoutesTest, NodeChanges) {
  // `json` goes out as the request body, also for DELETE, whose routes here take the node id from
  // the body.
  struct Case {
    std::string method;
    std::string target;
    std::string json;
    std::string backend_answer;
    std::string want_call;
    std::string want_data;
    std::string want_request_line;
  };
  // An update with `{}` still sends a node with an empty meta. A removal without `removeType` is
  // logged as 0 and leaves the field out of the backend request; 1 becomes `Force`. The
  // check-remove pair shows both answers: an unset result must be written as false, not left out.
  const Case cases[] = {
      {"PUT", "/v1/nodes", R"({"meta":{"address":"a","name":"n","port":"1","realm":"r"}})",
       R"(node { id: "n1" })",
       R"(UpdateNode {node { meta { address: "a" name: "n" port: "1" realm: "r" } }})",
       R"({"node":{"id":"n1","is_current":false,"is_root":false,"level":0,"parent_node_id":"",)"
       R"("meta":null,"contract_id":"","create_at":"","communicate_at":"","online_status":false}})",
       "[UpdateNode] do UpdateNode...,req:{NodeMeta:{Address:a Name:n Port:1 Realm:r}}"},
      {"PUT", "/v1/nodes", "{}", "", "UpdateNode {node { meta { } }}", R"({"node":null})",
       "[UpdateNode] do UpdateNode...,req:{NodeMeta:{Address: Name: Port: Realm:}}"},
      {"DELETE", "/v1/node", R"({"node_id":"n1"})", "", R"(RemoveNode {node_id: "n1"})", "{}",
       "[RemoveNode] do RemoveNodeRequest...,req:{n1 0}"},
      {"DELETE", "/v1/node", R"({"node_id":"n1","removeType":1})", "",
       R"(RemoveNode {node_id: "n1" removeType: Force})", "{}",
       "[RemoveNode] do RemoveNodeRequest...,req:{n1 1}"},
      {"POST", "/v1/node/checkremove", R"({"node_id":"n2"})", "",
       R"(CheckRemoveNode {node_id: "n2"})", R"({"can_remove":false})",
       "[CheckRemoveNode] do CheckRemoveNode...,req:{n2}"},
      {"POST", "/v1/node/checkremove", R"({"node_id":"n2"})", "can_remove: true",
       R"(CheckRemoveNode {node_id: "n2"})", R"({"can_remove":true})", ""},
      {"DELETE", "/v1/node/pre", R"({"node_id":"n3"})", "", R"(PreRemoveNode {node_id: "n3"})",
       "{}", "[PreRemoveNode] do PreRemoveNode...,req:{NodeId:n3}"},
      {"DELETE", "/v1/node/confirm", R"({"node_id":"n3"})", "",
       R"(ConfirmRemoveNode {node_id: "n3"})", "{}",
       "[ConfirmRemoveNode] do ConfirmRemoveNode...,req:{NodeId:n3}"},
      {"DELETE", "/v1/node/reject", R"({"node_id":"n3"})", "",
       R"(RejectRemoveNode {node_id: "n3"})", "{}",
       "[RejectRemoveNode] do RejectRemoveNode...,req:{NodeId:n3}"},
  };
  // As in NodeQueries, SetUp comes first so that the call list and the log lines belong to this
  // case alone.
  for (const Case& c : cases) {
    SetUp();
    backend_->Set(Reply(c.backend_answer));
    Answer a = Json(c.method, c.target, c.json);
    EXPECT_EQ(a.body, R"({"code":0,"message":"success","friendly_message":"success","data":)" +
                          c.want_data + "}")
        << c.target << " " << c.json;
    EXPECT_EQ(backend_->Calls(), std::vector<std::string>{c.want_call + " lang="}) << c.target;
    if (!c.want_request_line.empty()) {
      EXPECT_TRUE(Logged(c.want_request_line)) << c.target;
    }
  }
  // Sees the lines of the table's last case only, so the reject case has to stay last.
  EXPECT_TRUE(Logged("[RejectRemoveNode] do CascadingClient.RejectRemoveNode success, response:"));

  // The failing side of a change: sub code 32 is answered as 200032. The request names no
  // language, so the friendly message is the English text, and the backend's own localized text
  // shows up in the log but not in the answer.
  SetUp();
  backend_->Set(Fail(32, "busy", "忙"));
  Answer refused = Json("DELETE", "/v1/node/confirm", R"({"node_id":"n3"})");
  EXPECT_EQ(refused.body, R"({"code":200032,"message":"can not remove node",)"
                          R"("friendly_message":"can not remove node","data":null})");
  EXPECT_TRUE(
      Logged("[ConfirmRemoveNode] do CascadingClient.ConfirmRemoveNode failed, "
             "err:CanNotRemoveNode msg:remote invoke error: busy friendly_msg:忙"));
}

// The list views write an empty page with `infos` as [], whereas the plain queries write an absent
// list as null.
constexpr std::string_view kEmptyPage = R"({"count":0,"total":0,"infos":[]})";

// One text serves for both messages, which holds while the request asks for no language. `data` is
// inserted as raw JSON, so callers pass "null" or an object, and nothing here is escaped.
std::string Envelope(int code, std::string_view message, std::string_view data) {
  return R"({"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) +
         R"(","friendly_message":")" + std::string(message) + R"(","data":)" + std::string(data) +
         "}";
}

// A row of the node views for node `id` with contract `cid` in status 6.
std::string Row(std::string_view id, std::string_view cid) {
  // Contract id `cid` appears twice, in the node and in its contract, because that id is what
  // joins them. An unset time is written differently on the two sides: empty for the node, but
  // 1970-01-01T00:00:00Z for the contract.
  return R"({"node":{"id":")" + std::string(id) +
         R"(","is_current":false,"is_root":false,"level":0,"parent_node_id":"","meta":null,)"
         R"("contract_id":")" +
         std::string(cid) +
         R"(","create_at":"","communicate_at":"","online_status":false},)"
         R"("contract":{"id":")" +
         std::string(cid) +
         R"(","contract_status":6,"apply_message":"","accept_message":"",)"
         R"("create_at":"1970-01-01T00:00:00Z"}})";
}

// The children and parent views: calls made, rows in the contracts' order,
// and the partial record beside each failure.
TEST_F(RoutesTest, ChildrenAndParentViews) {
  // The backend gives the children twice over, as a list of ids and as a map from id to node. Each
  // node names its contract: a has ca, and b has cb.
  const std::string children = R"(count: 2 children_node_ids: "a" children_node_ids: "b")"
                               R"( node_details { key: "a" value { id: "a" contract_id: "ca" } })"
                               R"( node_details { key: "b" value { id: "b" contract_id: "cb" } })";
  const std::string parents =
      R"(nodes { id: "a" contract_id: "ca" } nodes { id: "b" contract_id: "cb" })";
  // Contracts come in the opposite order to the nodes, cb before ca. Were both in the same order,
  // the test could not tell whether rows follow the contracts or the nodes.
  const std::string both = R"(contracts { id: "cb" contract_status: COMPLETED })"
                           R"( contracts { id: "ca" contract_status: COMPLETED })";
  // Methods missing from `backend` succeed with an empty answer. `want_calls` shows where a view
  // stopped: with three calls in a full children view, 2 means the count was the last one made.
  struct Case {
    std::string name;
    std::string target;
    std::map<std::string, Backend::Answer> backend;
    size_t want_calls;
    std::string want;
    std::string want_log;
  };
  // How far a view got decides the partial record. If the page or the count fails, the total is 0;
  // once the count has succeeded, later failures keep total 7 with no rows. Two nodes against one
  // contract is an error, 200009. Two against two passes that check even when one contract is
  // unknown: cx is skipped, leaving count 1 of total 7.
  const Case cases[] = {
      {"children joined in the contracts' order",
       "/v2/node/children/info?offset=0&limit=2",
       {{"GetCurrentNodeChildrenNodes", Reply(children)},
        {"CountCurrentNodeChildrenNodes", Reply("total: 7")},
        {"QueryContracts", Reply(both)}},
       3,
       Envelope(0, "success",
                R"({"count":2,"total":7,"infos":[)" + Row("b", "cb") + "," + Row("a", "ca") + "]}"),
       "[ListChildrenNodeCascadingInfo] current node has 2 child node, nodeIds:[a b]"},
      {"children page with no ids",
       "/v2/node/children/info?offset=9&limit=2",
       {{"GetCurrentNodeChildrenNodes", Reply("count: 3")}},
       1,
       Envelope(0, "success", kEmptyPage),
       "[ListChildrenNodeCascadingInfo] current node has 0 child node..."},
      {"children page failed",
       "/v2/node/children/info?offset=0&limit=2",
       {{"GetCurrentNodeChildrenNodes", Fail(13, "gone", "")}},
       1,
       Envelope(200013, "node not exists", kEmptyPage),
       "[ListChildrenNodeCascadingInfo] do CascadingClient.GetCurrentNodeChildrenNodes failed, "
       "err:NodeNotExists"},
      {"children count failed",
       "/v2/node/children/info?offset=0&limit=2",
       {{"GetCurrentNodeChildrenNodes", Reply(children)},
        {"CountCurrentNodeChildrenNodes", Fail(13, "gone", "")}},
       2,
       Envelope(200013, "node not exists", kEmptyPage),
       "[ListChildrenNodeCascadingInfo] do CascadingClient.CountCurrentNodeChildrenNodes failed, "
       "err:NodeNotExists"},
      {"children contracts failed after the count",
       "/v2/node/children/info?offset=0&limit=2",
       {{"GetCurrentNodeChildrenNodes", Reply(children)},
        {"CountCurrentNodeChildrenNodes", Reply("total: 7")},
        {"QueryContracts", Fail(13, "gone", "")}},
       3,
       Envelope(200013, "node not exists", R"({"count":0,"total":7,"infos":[]})"),
       "[ListChildrenNodeCascadingInfo] do QueryContract failed, err:NodeNotExists"},
      {"children and contracts differ in number",
       "/v2/node/children/info?offset=0&limit=2",
       {{"GetCurrentNodeChildrenNodes", Reply(children)},
        {"CountCurrentNodeChildrenNodes", Reply("total: 7")},
        {"QueryContracts", Reply(R"(contracts { id: "ca" })")}},
       3,
       Envelope(200009, "server internal error", R"({"count":0,"total":7,"infos":[]})"),
       "[ListChildrenNodeCascadingInfo] len(queryChildrenNodeResp.NodeDetails) != "
       "len(queryContractsResp.Contracts), err:[ListChildrenNodeCascadingInfo] info between node "
       "and contract not match"},
      {"a contract nobody asked for is skipped",
       "/v2/node/children/info?offset=0&limit=2",
       {{"GetCurrentNodeChildrenNodes", Reply(children)},
        {"CountCurrentNodeChildrenNodes", Reply("total: 7")},
        {"QueryContracts",
         Reply(R"(contracts { id: "cx" } contracts { id: "ca" contract_status: COMPLETED })")}},
       3,
       Envelope(0, "success", R"({"count":1,"total":7,"infos":[)" + Row("a", "ca") + "]}"),
       "[ListChildrenNodeCascadingInfo] contractId2NodeIdMap[cx] failed, continue..."},
      {"parents joined",
       "/v2/node/parent/info",
       {{"GetCurrentNodeParentNode", Reply(parents)}, {"QueryContracts", Reply(both)}},
       2,
       Envelope(0, "success",
                R"({"count":2,"total":2,"infos":[)" + Row("b", "cb") + "," + Row("a", "ca") + "]}"),
       "[ListParentNodeCascadingInfo] QueryContracts success, queryContractsResp:"},
      {"no parents",
       "/v2/node/parent/info",
       {},
       1,
       Envelope(0, "success", kEmptyPage),
       "[ListParentNodeCascadingInfo] current node has 0 parent node..."},
      {"parents and contracts differ in number",
       "/v2/node/parent/info",
       {{"GetCurrentNodeParentNode", Reply(parents)},
        {"QueryContracts", Reply(R"(contracts { id: "ca" })")}},
       2,
       Envelope(200009, "server internal error", kEmptyPage),
       "err:[ListParentNodeCascadingInfo] info between node and contract not match"},
      {"parent contracts failed",
       "/v2/node/parent/info",
       {{"GetCurrentNodeParentNode", Reply(parents)}, {"QueryContracts", Fail(13, "gone", "")}},
       2,
       Envelope(200013, "node not exists", kEmptyPage),
       "[ListParentNodeCascadingInfo] do QueryContract failed, err:NodeNotExists"},
  };
  // The body, the number of calls and one log line are compared for each case; the requests
  // themselves are checked once, after the loop.
  for (const Case& c : cases) {
    SetUp();
    backend_->Set(ByMethod(c.backend));
    Answer a = Do("GET", c.target);
    EXPECT_EQ(a.body, c.want) << c.name;
    EXPECT_EQ(backend_->Calls().size(), c.want_calls) << c.name;
    EXPECT_TRUE(Logged(c.want_log)) << c.name;
  }

  // What the children view asks of the backend.
  SetUp();
  // The count is left out of the map, so it answers zero. The view still goes on to the contracts,
  // which gives the three calls examined below.
  backend_->Set(ByMethod(
      {{"GetCurrentNodeChildrenNodes", Reply(children)}, {"QueryContracts", Reply(both)}}));
  // The answer is ignored here, as the interest lies in the calls it caused.
  Do("GET", "/v2/node/children/info?offset=4&limit=2");
  std::vector<std::string> calls = backend_->Calls();
  // Stops the test on a wrong number, since the lines below index the list.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0],
            "GetCurrentNodeChildrenNodes {details_required: true paging_config { offset: 4 limit: "
            "2 }} lang=");
  EXPECT_EQ(calls[1], "CountCurrentNodeChildrenNodes {} lang=");
  // The filter follows the page's map, whose order is not fixed.
  EXPECT_TRUE(
      calls[2] == R"(QueryContracts {paging_config { } filter_option { contract_id_filters: "ca" )"
                  R"(contract_id_filters: "cb" }} lang=)" ||
      calls[2] == R"(QueryContracts {paging_config { } filter_option { contract_id_filters: "cb" )"
                  R"(contract_id_filters: "ca" }} lang=)")
      << calls[2];
}

// The untrusted view: which nodes it leaves out, what it asks, its failures.
TEST_F(RoutesTest, UntrustedView) {
  // Six nodes, each there for one rule: root is the parent, me has the current node's id, alias
  // has another id but is flagged current, t1 and t2 have trust contracts, and free has nothing
  // against it.
  const std::string tree =
      R"(nodes { id: "root" } nodes { id: "me" } nodes { id: "alias" is_current: true })"
      R"( nodes { id: "t1" } nodes { id: "t2" } nodes { id: "free" })";
  // The contract's target id is what rules a node out; the contract ids x1 and x2 play no part in
  // the expected lists.
  const std::string trusts =
      R"(contracts { id: "x1" target_node_id: "t1" } contracts { id: "x2" target_node_id: "t2" })";
  // The JSON of a node of which the backend set nothing but the id.
  auto node = [](std::string_view id) {
    return R"({"id":")" + std::string(id) +
           R"(","is_current":false,"is_root":false,"level":0,"parent_node_id":"","meta":null,)"
           R"("contract_id":"","create_at":"","communicate_at":"","online_status":false})";
  };
  struct Case {
    std::string name;
    std::map<std::string, Backend::Answer> backend;
    std::string want;
  };
  // In the first case me, alias, root, t1 and t2 drop out and free remains. Without the current
  // node's record the parent is unknown, so root stays in the second. When no node is left the
  // list is null, not []. A failing call leaves no partial list: `data` itself is null.
  const Case cases[] = {
      {"current, parent and trusted targets left out",
       {{"GetCurrentNode",
         Reply(R"(node_id: "me" node_detail { id: "me" parent_node_id: "root" })")},
        {"GetNodeTree", Reply(tree)},
        {"QueryContracts", Reply(trusts)}},
       Envelope(0, "success", R"({"nodes":[)" + node("free") + "]}")},
      {"current node without its record keeps the parent",
       {{"GetCurrentNode", Reply(R"(node_id: "me")")},
        {"GetNodeTree", Reply(tree)},
        {"QueryContracts", Reply(trusts)}},
       Envelope(0, "success", R"({"nodes":[)" + node("root") + "," + node("free") + "]}")},
      {"nothing left",
       {{"GetCurrentNode", Reply(R"(node_id: "me" node_detail { parent_node_id: "root" })")},
        {"GetNodeTree", Reply(R"(nodes { id: "root" } nodes { id: "me" })")}},
       Envelope(0, "success", R"({"nodes":null})")},
      {"tree failed",
       {{"GetCurrentNode", Reply(R"(node_id: "me")")}, {"GetNodeTree", Fail(13, "gone", "")}},
       Envelope(200013, "node not exists", "null")},
      {"contracts failed",
       {{"GetCurrentNode", Reply(R"(node_id: "me")")}, {"QueryContracts", Fail(13, "gone", "")}},
       Envelope(200013, "node not exists", "null")},
  };
  // One request per case, with the answer compared whole. The log lines checked afterwards are
  // those of the last case, the failed contract query.
  for (const Case& c : cases) {
    SetUp();
    backend_->Set(ByMethod(c.backend));
    EXPECT_EQ(Do("GET", "/v2/node/untrusted").body, c.want) << c.name;
  }
  // The repeated word is part of the text this view logs, so it is matched as it stands.
  EXPECT_TRUE(Logged("QueryContract failed failed, err:NodeNotExists"));
  // Which lines carry the operation's field.
  auto with_method = [&](std::string_view text) {
    // Judges the first line that contains the text. A text found nowhere is reported as a failure
    // of its own, so that the EXPECT_FALSE checks below cannot pass merely because the line is
    // missing.
    for (const std::string& l : LogLines()) {
      if (l.find(text) != std::string::npos) {
        return l.find("method=ListUnTrustedCascadingNode") != std::string::npos;
      }
    }
    ADD_FAILURE() << "no line " << text;
    return false;
  };
  EXPECT_TRUE(with_method("QueryContract failed failed"));

  SetUp();
  // The very first call fails, and the view writes two lines about it. The tab in the first text
  // pins down the line where the call's name ends the message; the other line goes on with "
  // failed" and must lack the field.
  backend_->Set(ByMethod({{"GetCurrentNode", Fail(13, "gone", "")}}));
  Do("GET", "/v2/node/untrusted");
  EXPECT_TRUE(with_method("do CascadingClient.GetCurrentNode\t"));
  EXPECT_FALSE(with_method("do CascadingClient.GetCurrentNode failed"));

  SetUp();
  // A current node with an id but no record, and an empty tree and contract list, is enough to
  // walk the whole successful path.
  backend_->Set(ByMethod({{"GetCurrentNode", Reply(R"(node_id: "me")")}}));
  Do("GET", "/v2/node/untrusted");
  // The order matters: the contract query filters by the source "me", which is known only from the
  // first answer. Six states and the trust kind are named in the filter, so contracts in other
  // states do not rule a node out.
  EXPECT_EQ(
      backend_->Calls(),
      (std::vector<std::string>{
          "GetCurrentNode {details_required: true} lang=", "GetNodeTree {} lang=",
          R"(QueryContracts {paging_config { } filter_option { status_filters: APPROVED )"
          R"(status_filters: CREATED status_filters: PENDING status_filters: DELETING )"
          R"(status_filters: COMPLETED status_filters: CONFIRMED type_filters: CrossNodeTrust )"
          R"(source_node_filters: "me" }} lang=)"}));
  EXPECT_TRUE(Logged(" do CascadingClient.GetCurrentNode success, response:node_id: \"me\""));
  EXPECT_TRUE(with_method(" do CascadingClient.GetCurrentNode success"));
  EXPECT_TRUE(with_method("do CascadingClient.GetNodeTree success"));
  // Not each line carries the field: the one that logs the contract request has none, unlike the
  // lines around it.
  EXPECT_FALSE(with_method("do CascadingClient.QueryContracts, queryContractsReq:"));
}

// Each contract workflow route: what reaches the backend, what the caller
// reads, and the request line the logic writes.
TEST_F(RoutesTest, ContractWorkflowRoutes) {
  // An empty `json` sends the request without a body or content type. `want_log` may be a line of
  // the logic or one written after the backend's answer.
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string json;
    std::string backend_answer;
    std::string want_call;
    std::string want_data;
    std::string want_log;
  };
  // Keys travel as base64 in JSON and as raw bytes to the backend: "key" and the byte 255 (octal
  // 377) make a2V5/w==. A fault does not stop a confirmation: of "Zm9v!!!!" the first group gives
  // "foo" and the fault is logged at byte 4, while "*AAA" fails at byte 0 and sends no key. In the
  // accept case the body's c2 replaces the path's c1, and `%2F` in a path id is decoded to a
  // slash.
  const Case cases[] = {
      {"absent source meta binds empty", "POST", "/v1/contracts",
       R"({"target_meta":{"address":"10.0.0.9"}})", R"(contract_id: "c9")",
       R"(CreateConnectToParentNode {source_meta { } target_meta { address: "10.0.0.9" }})",
       R"({"contract_id":"c9"})",
       "[CreateConnectContract] do CreateConnectToParentNode..., req:{{   } {10.0.0.9   } }"},
      {"create copies every meta field", "POST", "/v1/contracts",
       R"({"source_meta":{"address":"a","name":"n","port":"1","realm":"r"},)"
       R"("target_meta":{"realm":"t"},"apply_message":"hi"})",
       "",
       R"(CreateConnectToParentNode {source_meta { address: "a" name: "n" port: "1" )"
       R"(realm: "r" } target_meta { realm: "t" } apply_message: "hi"})",
       R"({"contract_id":""})",
       "[CreateConnectContract] do CascadingClient.CreateConnectToParentNode success, response:"},
      {"read one", "GET", "/v1/contracts/c%2F1", "",
       R"(contract { id: "c/1" contract_type: CrossNodeTrust contract_status: DELETING })",
       R"(GetContract {contract_id: "c/1"})",
       R"({"contract":{"id":"c/1","source_node_id":"","target_node_id":"","auditNode_ids":null,)"
       R"("target_node_meta":null,"contract_type":1,"contract_status":9,"apply_message":"",)"
       R"("accept_message":"","reject_message":"","create_at":"","approved_at":"",)"
       R"("confirm_at":"","finist_at":"","accept_public_key":null,"target_public_key":null}})",
       "[GetContract] do GetContract...,req:{c/1}"},
      {"read one that the backend has not", "GET", "/v1/contracts/c1", "", "",
       R"(GetContract {contract_id: "c1"})", R"({"contract":null})",
       "[GetContract] do CascadingClient.GetContract success, response:"},
      {"accept: the body's id wins, the key as base64", "PUT", "/v1/contracts/c1/accept",
       R"({"contract_id":"c2","accept_message":"ok"})", R"(public_key: "key\377")",
       R"(AcceptConnectToParentNodeContract {contract_id: "c2" accept_message: "ok"})",
       R"({"public_key":"a2V5/w=="})",
       "[AcceptConnectContract] do AcceptConnectContract..., req:{c2 ok}"},
      {"accept without a key", "PUT", "/v1/contracts/c1/accept", R"({"contract_id":"c1"})", "",
       R"(AcceptConnectToParentNodeContract {contract_id: "c1"})", R"({"public_key":null})",
       "[AcceptConnectContract] do CascadingClient.AcceptConnectToParentNodeContract success"},
      {"confirm decodes the key", "PUT", "/v1/contracts/c1/confirm",
       R"({"contract_id":"c1","public_key":"a2V5/w=="})", "",
       R"(ConfirmConnectToParentNodeContract {contract_id: "c1" public_key: "key\377"})", "{}",
       "[ConfirmConnectContract] do ConfirmConnectContract...,req:{c1 a2V5/w==}"},
      {"confirm sends the whole groups before a fault", "PUT", "/v1/contracts/c1/confirm",
       R"({"contract_id":"c1","public_key":"Zm9v!!!!"})", "",
       R"(ConfirmConnectToParentNodeContract {contract_id: "c1" public_key: "foo"})", "{}",
       "[ConfirmConnectContract] do DecodeBase64 public_key failed, "
       "err:illegal base64 data at input byte 4"},
      {"confirm with a fault in the first group sends no key", "PUT", "/v1/contracts/c1/confirm",
       R"({"contract_id":"c1","public_key":"*AAA"})", "",
       R"(ConfirmConnectToParentNodeContract {contract_id: "c1"})", "{}",
       "[ConfirmConnectContract] do DecodeBase64 public_key failed, "
       "err:illegal base64 data at input byte 0"},
      {"reject carries the reason", "PUT", "/v1/contracts/c1/reject",
       R"({"contract_id":"c1","reject_message":"too far"})", "",
       R"(RejectConnectToParentNodeContract {contract_id: "c1" reject_message: "too far"})", "{}",
       "[RejectConnectContract] do RejectConnectContract...req:{c1 too far}"},
      {"trust creation without audit nodes", "POST", "/v1/contracts/trust",
       R"({"node_id":"n2","apply_message":""})", R"(contract_id: "t9")",
       R"(CreateTrustRelation {node_id: "n2"})", R"({"contract_id":"t9"})",
       "[CreateTrustContract] do CreateTrustContract..., req:{n2 [] }"},
      {"trust creation keeps the audit order", "POST", "/v1/contracts/trust",
       R"({"node_id":"n2","audit_node_ids":["n4","n3"],"apply_message":"pls"})", "",
       R"(CreateTrustRelation {node_id: "n2" audit_node_ids: "n4" audit_node_ids: "n3" )"
       R"(apply_message: "pls"})",
       R"({"contract_id":""})", "[CreateTrustContract] do CascadingClient.CreateTrustRelation"},
      {"trust accept", "POST", "/v1/contracts/trust/accept",
       R"({"contract_id":"t1","accept_message":"yes"})", "",
       R"(AcceptTrustRelation {contract_id: "t1" accept_message: "yes"})", "{}",
       "[AcceptTrustContract] do AcceptTrustContract..., req:{t1 yes}"},
      {"trust reject", "POST", "/v1/contracts/trust/reject",
       R"({"contract_id":"t1","reject_message":"no"})", "",
       R"(RejectTrustRelation {contract_id: "t1" reject_message: "no"})", "{}",
       "[RejectTrustContract] do CascadingClient.RejectTrustRelation success, response:"},
      {"trust removal", "DELETE", "/v1/contract/trust", R"({"contract_id":"t1"})", "",
       R"(RemoveTrustRelation {contract_id: "t1"})", "{}",
       "[RemoveTrustContract] do RemoveTrustContract..., req:{t1}"},
      {"trust pre-removal", "DELETE", "/v1/contract/trust/pre", R"({"contract_id":"t1"})", "",
       R"(PreRemoveTrustRelation {contract_id: "t1"})", "{}",
       "[PreRemoveTrustContract] do PreRemoveTrustContract...,req:{ContractId:t1}"},
      {"trust removal confirmed", "DELETE", "/v1/contract/trust/confirm", R"({"contract_id":"t1"})",
       "", R"(ConfirmRemoveTrustRelation {contract_id: "t1"})", "{}",
       "[ConfirmRemoveTrustContract] do ConfirmRemoveTrustContract...,req:{ContractId:t1}"},
      {"trust removal rejected", "DELETE", "/v1/contract/trust/reject", R"({"contract_id":"t1"})",
       "", R"(RejectRemoveTrustRelation {contract_id: "t1"})", "{}",
       "[RejectRemoveTrustContract] do RejectRemoveTrustContract...,req:{ContractId:t1}"},
  };
  // Checks both directions of the translation: JSON to protobuf in the recorded call, and protobuf
  // to JSON in the body.
  for (const Case& c : cases) {
    SetUp();
    backend_->Set(Reply(c.backend_answer));
    // Read routes take nothing from a body, so their cases leave it out altogether.
    Answer a = c.json.empty() ? Do(c.method, c.target) : Json(c.method, c.target, c.json);
    EXPECT_EQ(a.body, R"({"code":0,"message":"success","friendly_message":"success","data":)" +
                          c.want_data + "}")
        << c.name;
    EXPECT_EQ(backend_->Calls(), std::vector<std::string>{c.want_call + " lang="}) << c.name;
    // The waiting check, because the line may reach the sink just after the answer has been read.
    EXPECT_TRUE(LoggedSoon(c.want_log)) << c.name;
  }
}

// A refused workflow step: one error line naming the call as the route's log
// texts do, and the mapped code.
TEST_F(RoutesTest, ContractStepRefused) {
  // `want_code` is the six-digit code as text, to be compared with the start of the body.
  struct Case {
    std::string method;
    std::string target;
    std::string json;
    int sub_code;
    std::string want_code;
    std::string want_log;
  };
  // The known sub codes are answered as 200000 plus themselves, so 30 gives 200030 and 4 gives
  // 200004. For 99 there is no counterpart: the caller reads 200009, and the log shows the bare
  // 99. An empty `public_key` is enough to bind, so that request reaches the backend and is
  // refused there.
  const Case cases[] = {
      {"POST", "/v1/contracts", "{}", 30, "200030",
       "[CreateConnectContract] do CascadingClient.CreateConnectContract failed, "
       "err:ContractAlreadyExist msg:remote invoke error: refused friendly_msg:拒绝"},
      {"PUT", "/v1/contracts/c1/confirm", R"({"contract_id":"c1","public_key":""})", 4, "200004",
       "[ConfirmConnectContract] do CascadingClient.ConfirmConnectToParentNodeContract failed, "
       "err:RequestParameterPublicKeyRequired"},
      {"POST", "/v1/contracts/trust/reject", R"({"contract_id":"t1"})", 20, "200020",
       "[RejectTrustContract] do CascadingClient.RejectTrustRelation failed, "
       "err:ContractStateAbnormal"},
      {"DELETE", "/v1/contract/trust/confirm", R"({"contract_id":"t1"})", 99, "200009",
       "[ConfirmRemoveTrustContract] do CascadingClient.ConfirmRemoveTrustRelation failed, "
       "err:99"},
      {"GET", "/v1/contracts", "", 12, "200012",
       "[QueryContracts] do CascadingClient.QueryContracts failed, err:ContractNotExists"},
  };
  for (const Case& c : cases) {
    SetUp();
    // Message and localized text are the same for all cases, so the sub code alone makes the
    // difference.
    backend_->Set(Fail(c.sub_code, "refused", "拒绝"));
    Answer a = c.json.empty() ? Do(c.method, c.target) : Json(c.method, c.target, c.json);
    EXPECT_EQ(a.status, 200u) << c.target;
    // The opening `{"code":` takes 8 characters and the code 6, so the first 14 hold both. The
    // messages after them are not compared here.
    EXPECT_EQ(a.body.substr(0, 14), R"({"code":)" + c.want_code) << c.target;
    // The closing brace ties this to the end of the envelope: nothing follows the null.
    EXPECT_NE(a.body.find(R"("data":null})"), std::string::npos) << c.target;
    EXPECT_TRUE(LoggedSoon(c.want_log)) << c.target;
  }
}

// The contract query's own binding: each query string and the backend
// request it makes, or the answer when it makes none.
TEST_F(RoutesTest, ContractQueryBinding) {
  // The filter message is sent even when no filter is given, so its empty form appears in most of
  // the plain cases.
  const std::string kNoFilter = "filter_option { }";
  // A case has either `want_call` or `want_answer`; which one is filled decides the branch taken
  // in the loop.
  struct Case {
    std::string query;
    std::string want_call;         // empty when the backend must not be called
    std::string want_answer = "";  // checked when no call is made
  };
  // The binding failure's complete body, the same whichever paging value was at fault.
  const std::string kFailed = R"({"code":200009,"message":"server internal error",)"
                              R"("friendly_message":"server internal error","data":null})";
  // Paging is strict and filters are lenient. An offset or limit that is empty, fractional,
  // hexadecimal or a word ends the request, and of a repeated offset the first wins, 10 over 20. A
  // filter that is not a number becomes 0, so `x` gives CREATED and "0,1" gives
  // ConnectToParentNode. Numbers keep their low 32 bits: 4294967297 is 2^32 + 1 and gives PENDING.
  // An unknown 12 is passed on, and keys match in either letter case.
  const Case cases[] = {
      {"", "paging_config { } " + kNoFilter},
      {"?unknown=1&paging=2&filter_option=3", "paging_config { } " + kNoFilter},
      {"?paging_config.offset=10&paging_config.offset=20&paging_config.limit=5",
       "paging_config { offset: 10 limit: 5 } " + kNoFilter},
      {"?paging_config.offset=-5", "paging_config { offset: -5 } " + kNoFilter},
      {"?filter_option.status_filters=2&filter_option.status_filters=x",
       "paging_config { } filter_option { status_filters: APPROVED status_filters: CREATED }"},
      {"?filter_option.type_filters=0,1",
       "paging_config { } filter_option { type_filters: ConnectToParentNode }"},
      {"?filter_option.type_filters=1&filter_option.status_filters=",
       "paging_config { } filter_option { status_filters: CREATED type_filters: CrossNodeTrust }"},
      {"?Filter_Option.Source_Node_Filters=n1&FILTER_OPTION.TARGET_NODE_FILTERS=n2",
       R"(paging_config { } filter_option { source_node_filters: "n1" )"
       R"(target_node_filters: "n2" })"},
      {"?filter_option.contract_id_filters=",
       R"(paging_config { } filter_option { contract_id_filters: "" })"},
      {"?filter_option.audit_node_filters=a+b&filter_option.audit_node_filters=c%2Cd",
       R"(paging_config { } filter_option { audit_node_filters: "a b" )"
       R"(audit_node_filters: "c,d" })"},
      {"?filter_option.status_filters=12&filter_option.status_filters=4294967297",
       "paging_config { } filter_option { status_filters: 12 status_filters: PENDING }"},
      {"?paging_config.offset=", "", kFailed},
      {"?paging_config.limit=abc", "", kFailed},
      {"?paging_config.offset=abc&paging_config.limit=5", "", kFailed},
      {"?paging_config.limit=1.5", "", kFailed},
      {"?paging_config.limit=0x10", "", kFailed},
  };
  // No answer is set, so a query that does reach the backend comes back empty.
  for (const Case& c : cases) {
    SetUp();
    Answer a = Do("GET", "/v1/contracts" + c.query);
    EXPECT_EQ(a.status, 200u) << c.query;
    if (c.want_call.empty()) {
      EXPECT_EQ(a.body, c.want_answer) << c.query;
      // A refused query must stop before the backend, not merely answer with an error.
      EXPECT_TRUE(backend_->Calls().empty()) << c.query;
      continue;
    }
    // An empty result has null for its contracts, where the v2 views have an empty list.
    EXPECT_EQ(a.body, R"({"code":0,"message":"success","friendly_message":"success",)"
                      R"("data":{"count":0,"total":0,"contracts":null}})")
        << c.query;
    EXPECT_EQ(backend_->Calls(),
              std::vector<std::string>{"QueryContracts {" + c.want_call + "} lang="})
        << c.query;
  }
}

TEST_F(RoutesTest, ContractQueryAnswer) {
  // The two contracts set different fields, so that each shows the other's unset ones: a has a
  // state and no audit nodes, b has an audit node and no state.
  backend_->Set(Reply(R"(count: 2 total: 7 contracts { id: "a" contract_status: PENDING }
                         contracts { id: "b" audit_node_ids: "n1" })"));
  Answer a = Do("GET", "/v1/contracts?paging_config.limit=2&filter_option.source_node_filters=s");
  // The body is compared as text, key spellings included, since callers depend on them. Unset
  // strings and times are empty, unset keys and lists are null, and the unset state is 0.
  EXPECT_EQ(a.body,
            R"({"code":0,"message":"success","friendly_message":"success","data":{"count":2,)"
            R"("total":7,"contracts":[{"id":"a","source_node_id":"","target_node_id":"",)"
            R"("auditNode_ids":null,"target_node_meta":null,"contract_type":0,)"
            R"("contract_status":1,"apply_message":"","accept_message":"","reject_message":"",)"
            R"("create_at":"","approved_at":"","confirm_at":"","finist_at":"",)"
            R"("accept_public_key":null,"target_public_key":null},{"id":"b",)"
            R"("source_node_id":"","target_node_id":"","auditNode_ids":["n1"],)"
            R"("target_node_meta":null,"contract_type":0,"contract_status":0,"apply_message":"",)"
            R"("accept_message":"","reject_message":"","create_at":"","approved_at":"",)"
            R"("confirm_at":"","finist_at":"","accept_public_key":null,)"
            R"("target_public_key":null}]}})");
  // The first group is offset and limit. In the second, six filter lists are logged in a fixed
  // order, with the source node filter third.
  EXPECT_TRUE(Logged("[QueryContracts] do QueryContracts ... req:{{0 2} {[] [] [s] [] [] []}}"));
  EXPECT_TRUE(
      Logged("[QueryContracts] do CascadingClient.QueryContracts, request:paging_config "
             "{ limit: 2 } filter_option { source_node_filters: \"s\" }"));
  // The logged response starts with the total although the text above gives the count first:
  // protobuf prints fields in its own order, not in the order they were set.
  EXPECT_TRUE(
      LoggedSoon("[QueryContracts] do CascadingClient.QueryContracts success, response:total: 7"));
}

// The contract views' backend: the current node, a count of 7 and a page of
// three contracts, of which c2 names nodes x and y that QueryNodes never
// returns.
constexpr std::string_view kViewPage =
    R"(total: 7 count: 3
       contracts { id: "c1" source_node_id: "a" target_node_id: "b" contract_status: PENDING
                   apply_message: "hi" accept_message: "ok" create_at { seconds: 1700000000 } }
       contracts { id: "c2" source_node_id: "x" target_node_id: "y" contract_status: CREATED }
       contracts { id: "c3" source_node_id: "b" target_node_id: "a" contract_status: DELETING })";

// The count and the page are fixed, and just the current node and the node batch vary. A view that
// wrongly called some other method would get an empty success, so the tests also compare the
// calls.
Backend::Answer ViewBackend(std::string current, std::string nodes) {
  return ByMethod({{"GetCurrentNode", Reply(std::move(current))},
                   {"CountContracts", Reply("total: 7")},
                   {"QueryContracts", Reply(std::string(kViewPage))},
                   {"QueryNodes", Reply(std::move(nodes))}});
}

// The root flag matters to the audit views, which stop early on a node without it; the other views
// do not need it.
constexpr std::string_view kRootMe =
    R"(node_id: "me" node_detail { id: "me" is_root: true meta { realm: "me.example" } })";
// Covers a and b but not x and y, so contract c2 finds neither of its nodes.
constexpr std::string_view kNodesAB =
    R"(nodes { id: "a" meta { realm: "a.example" name: "A" } }
       nodes { id: "b" meta { realm: "b.example" name: "B" } })";

// Envelope with code 0 and the success text, for the tests whose answers are all successes.
std::string Success(std::string_view data) {
  return R"({"code":0,"message":"success","friendly_message":"success","data":)" +
         std::string(data) + "}";
}

// Each view over one page: four calls whatever the page, the rows in page
// order, a row left out for a node the batch lacks, `total` from the count.
TEST_F(RoutesTest, ContractViewsJoinOnePage) {
  // The four trust views share this kind filter; the connect view names the other kind.
  const std::string trust_filter = "type_filters: CrossNodeTrust";
  // Ends in a space because the kind filter is appended directly. The whole string must match the
  // protobuf text character for character.
  const std::string unconfirmed =
      "status_filters: PENDING status_filters: CREATED status_filters: DELETING ";
  // `details` says whether the view asks for the current node's record, `ids` which nodes it then
  // looks up, and `skip_line` how it reports the row it leaves out.
  struct Case {
    std::string target;
    std::string name;
    bool details;
    std::string filter;
    std::string ids;
    std::string skip_line;
    std::string rows;
  };
  // Contracts c1 and c3 as both audit views show them, with a and b in opposite roles. The two
  // views differ in their filters alone, so they share these rows.
  const std::string audit_rows =
      R"([{"id":"c1","contract_status":1,"source_node_id":"a","source_node_realm":"a.example",)"
      R"("target_node_id":"b","target_node_realm":"b.example","apply_message":"hi",)"
      R"("accept_message":"ok","create_at":"2023-11-14T22:13:20Z"},)"
      R"({"id":"c3","contract_status":9,"source_node_id":"b","source_node_realm":"b.example",)"
      R"("target_node_id":"a","target_node_realm":"a.example","apply_message":"",)"
      R"("accept_message":"","create_at":""}])";
  // Each view looks up the nodes it lacks, each once, in order of first appearance. Over c1 (a to
  // b), c2 (x to y) and c3 (b to a) the source view needs the targets b, y, a, and the target and
  // connect views need the sources a, x, b. The audit views need both ends, a, b, x, y, with no
  // repeat for c3.
  const Case cases[] = {
      {"/v2/contract/connect/unconfirmed", "ListUnConfirmedConnectContract", false,
       unconfirmed + R"(type_filters: ConnectToParentNode target_node_filters: "me")",
       R"(id_filters: "a" id_filters: "x" id_filters: "b")",
       "can not find sourceNode:x , ignore...",
       R"([{"id":"c1","contract_status":1,"source_node_id":"a","source_node_realm":"a.example",)"
       R"("source_node_name":"A","create_at":"2023-11-14T22:13:20Z"},)"
       R"({"id":"c3","contract_status":9,"source_node_id":"b","source_node_realm":"b.example",)"
       R"("source_node_name":"B","create_at":""}])"},
      {"/v2/contract/trust/audit/confirmed", "ListConfirmedTrustContractAsAuditNode", true,
       "status_filters: COMPLETED status_filters: CONFIRMED status_filters: TIMEOUT " +
           trust_filter,
       R"(id_filters: "a" id_filters: "b" id_filters: "x" id_filters: "y")",
       "can not find sourceNode:x , ignore...", audit_rows},
      {"/v2/contract/trust/audit/unconfirmed", "ListUnConfirmedTrustContractAsAuditNode", true,
       unconfirmed + trust_filter,
       R"(id_filters: "a" id_filters: "b" id_filters: "x" id_filters: "y")",
       "can not find sourceNode:x , ignore...", audit_rows},
      {"/v2/contract/trust/source", "ListTrustContractAsSourceNode", true,
       trust_filter + R"( source_node_filters: "me")",
       R"(id_filters: "b" id_filters: "y" id_filters: "a")", "can not find node:y , ignore...",
       R"([{"id":"c1","contract_status":1,"source_node_id":"me","source_node_realm":"me.example",)"
       R"("target_node_id":"b","target_node_realm":"b.example","apply_message":"hi",)"
       R"("accept_message":"ok","create_at":"2023-11-14T22:13:20Z"},)"
       R"({"id":"c3","contract_status":9,"source_node_id":"me","source_node_realm":"me.example",)"
       R"("target_node_id":"a","target_node_realm":"a.example","apply_message":"",)"
       R"("accept_message":"","create_at":""}])"},
      {"/v2/contract/trust/target", "ListTrustContractAsTargetNode", true,
       trust_filter + R"( target_node_filters: "me")",
       R"(id_filters: "a" id_filters: "x" id_filters: "b")", "can not find node:x , ignore...",
       R"([{"id":"c1","contract_status":1,"source_node_id":"a","source_node_realm":"a.example",)"
       R"("target_node_id":"me","target_node_realm":"me.example","apply_message":"hi",)"
       R"("accept_message":"ok","create_at":"2023-11-14T22:13:20Z"},)"
       R"({"id":"c3","contract_status":9,"source_node_id":"b","source_node_realm":"b.example",)"
       R"("target_node_id":"me","target_node_realm":"me.example","apply_message":"",)"
       R"("accept_message":"","create_at":""}])"},
  };
  // The five views run against the same backend data, so differences in their answers come from
  // the views alone.
  for (const Case& c : cases) {
    SetUp();
    backend_->Set(ViewBackend(std::string(kRootMe), std::string(kNodesAB)));
    Answer a = Do("GET", c.target + "?offset=2&limit=3");
    // Three contracts were on the page and two rows remain, so `count` is the rows written, not
    // the page's size, and `total` stays at 7.
    EXPECT_EQ(a.body, Success(R"({"count":2,"total":7,"infos":)" + c.rows + "}")) << c.target;
    const std::string filter = "filter_option { " + c.filter + " }";
    // The count and the page must carry the same filter, or the total would describe another set
    // than the rows. The last call asks for all the nodes in one batch, so the number of calls
    // does not grow with the page.
    EXPECT_EQ(backend_->Calls(),
              (std::vector<std::string>{
                  std::string("GetCurrentNode {") + (c.details ? "details_required: true" : "") +
                      "} lang=",
                  "CountContracts {" + filter + "} lang=",
                  "QueryContracts {paging_config { offset: 2 limit: 3 } " + filter + "} lang=",
                  "QueryNodes {filter_option { " + c.ids + " }} lang=",
              }))
        << c.target;
    // The view's lines begin with its operation's name in brackets, which keeps similar texts of
    // different views apart.
    const std::string tag = "[" + c.name + "] ";
    EXPECT_TRUE(Logged(tag + "do " + c.name + " ... req:{2 3}")) << c.target;
    EXPECT_TRUE(Logged(tag + "do CascadingClient.GetCurrentNode success, nodeId:me")) << c.target;
    EXPECT_TRUE(Logged(tag + "QueryContracts success, queryContractsResp:total: 7")) << c.target;
    // Spelled as the views log it; correcting the word here alone would break the match.
    EXPECT_TRUE(Logged(tag + "invole CascadingClient.QueryNodes success")) << c.target;
    EXPECT_TRUE(Logged(tag + c.skip_line)) << c.target;
  }
}

// A join node without meta leaves its row out; a current node without meta
// gives its side an empty realm.
TEST_F(RoutesTest, ContractViewsWithoutMeta) {
  // No count is stored, because each case is left with exactly one row.
  struct Case {
    std::string target;
    std::string skip_line;
    std::string rows;
  };
  // Node b has no meta, so the row that needs b as the other side drops out: c3 where the source
  // is looked up, c1 where the target is. Contract c2 is gone already, as its nodes are not in the
  // batch. The current node's own missing meta is milder: the row stays, with an empty realm for
  // "me".
  const Case cases[] = {
      {"/v2/contract/connect/unconfirmed",
       "[ListUnConfirmedConnectContract] Meta of sourceNode:b is nil, ignore...",
       R"([{"id":"c1","contract_status":1,"source_node_id":"a","source_node_realm":"a.example",)"
       R"("source_node_name":"A","create_at":"2023-11-14T22:13:20Z"}])"},
      {"/v2/contract/trust/source",
       "[ListTrustContractAsSourceNode] Meta of node:b is nil, ignore...",
       R"([{"id":"c3","contract_status":9,"source_node_id":"me","source_node_realm":"",)"
       R"("target_node_id":"a","target_node_realm":"a.example","apply_message":"",)"
       R"("accept_message":"","create_at":""}])"},
      {"/v2/contract/trust/target",
       "[ListTrustContractAsTargetNode] Meta of node:b is nil, ignore...",
       R"([{"id":"c1","contract_status":1,"source_node_id":"a","source_node_realm":"a.example",)"
       R"("target_node_id":"me","target_node_realm":"","apply_message":"hi",)"
       R"("accept_message":"ok","create_at":"2023-11-14T22:13:20Z"}])"},
  };
  for (const Case& c : cases) {
    SetUp();
    // This current node also lacks the root flag, which the three views here do not ask about. The
    // audit views would stop before reaching the rows, so they are not in the table.
    backend_->Set(ViewBackend(R"(node_id: "me" node_detail { id: "me" })",
                              R"(nodes { id: "a" meta { realm: "a.example" name: "A" } }
                                 nodes { id: "b" })"));
    Answer a = Do("GET", c.target + "?offset=0&limit=3");
    EXPECT_EQ(a.body, Success(R"({"count":1,"total":7,"infos":)" + c.rows + "}")) << c.target;
    EXPECT_TRUE(Logged(c.skip_line)) << c.target;
  }
}

// An audit view asked of a node that is not the root, or that comes without
// its detail, answers the empty page after one call.
TEST_F(RoutesTest, AuditViewsOnANodeThatIsNotTheRoot) {
  // Two reasons to stop, a record without the root flag and no record at all, are each tried on
  // both audit views, which makes four runs.
  for (std::string current :
       {R"(node_id: "me" node_detail { id: "me" meta { realm: "r" } })", R"(node_id: "me")"}) {
    for (std::string name :
         {"ListConfirmedTrustContractAsAuditNode", "ListUnConfirmedTrustContractAsAuditNode"}) {
      SetUp();
      // The backend could answer the full view, so the empty page below comes from the view's own
      // decision and not from missing data.
      backend_->Set(ViewBackend(current, std::string(kNodesAB)));
      std::string target = name == "ListConfirmedTrustContractAsAuditNode"
                               ? "/v2/contract/trust/audit/confirmed?offset=0&limit=10"
                               : "/v2/contract/trust/audit/unconfirmed?offset=0&limit=10";
      Answer a = Do("GET", target);
      // Not being the root is no error for the caller: the code is 0 and the page is simply empty,
      // with a total of 0 because nothing was counted.
      EXPECT_EQ(a.body, Success(R"({"count":0,"total":0,"infos":[]})")) << target << current;
      // The single recorded call shows that the check comes before the count and the page.
      EXPECT_EQ(backend_->Calls(),
                std::vector<std::string>{"GetCurrentNode {details_required: true} lang="})
          << target;
      // Both reasons lead to the same log text, so the line does not tell which of the two
      // applied.
      EXPECT_TRUE(Logged("[" + name +
                         "] parse current node failed, currentNode.NodeDetail == nil || "
                         "!currentNode.NodeDetail.IsRoot"))
          << target;
    }
  }
}

// An empty page still asks QueryNodes, with no id.
TEST_F(RoutesTest, ContractViewOfAnEmptyPage) {
  // The contract query answers a total but no contracts, as for a page past the end: offset 40 of
  // 4.
  backend_->Set(ByMethod({{"GetCurrentNode", Reply(std::string(kRootMe))},
                          {"CountContracts", Reply("total: 4")},
                          {"QueryContracts", Reply("total: 4")}}));
  // The total still comes through, so a caller can see that contracts exist although this page has
  // none.
  Answer a = Do("GET", "/v2/contract/trust/audit/confirmed?offset=40&limit=10");
  EXPECT_EQ(a.body, Success(R"({"count":0,"total":4,"infos":[]})"));
  std::vector<std::string> calls = backend_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  // The filter goes out without ids, and the view ignores whatever such a query might bring,
  // having no rows to fill.
  EXPECT_EQ(calls[3], "QueryNodes {filter_option { }} lang=");
}

// A failed call ends the view with its code; `data` then holds what the view
// says: the answer so far, or null while counting and paging in the connect
// and audit views.
TEST_F(RoutesTest, ContractViewFailures) {
  // The answer before the count is known, and after it: the difference is the total alone.
  const std::string kEmpty = R"({"count":0,"total":0,"infos":[]})";
  const std::string kCounted = R"({"count":0,"total":7,"infos":[]})";
  // `fail_text` is the call's name as the log line gives it, which is not the bare method name.
  // `connect_data` holds for the connect and audit views, `source_data` for the source and target
  // views.
  struct Case {
    std::string failing;
    std::string fail_text;
    std::size_t calls;
    std::string connect_data;
    std::string source_data;
  };
  // Once the count has answered 7, a failing page keeps that total in the source and target views
  // but gives null in the connect and audit views. A failing node lookup comes later still, and
  // there all of them answer total 7 with no rows.
  const Case cases[] = {
      {"GetCurrentNode", "do CascadingClient.GetCurrentNode", 1, kEmpty, kEmpty},
      {"CountContracts", "do CascadingClient.CountContracts", 2, "null", kEmpty},
      {"QueryContracts", "QueryContract", 3, "null", kCounted},
      {"QueryNodes", "invoke CascadingClient.QueryNodes", 4, kCounted, kCounted},
  };
  // Left open after "data": so that the expected value and the closing brace can be added for each
  // view.
  const std::string kFailed =
      R"({"code":200013,"message":"node not exists","friendly_message":"node not exists","data":)";
  // Four failing calls times four views make sixteen runs, each with a fresh record of calls and
  // lines.
  for (const Case& c : cases) {
    for (const auto& [target, name, data] :
         {std::tuple{"/v2/contract/connect/unconfirmed", "ListUnConfirmedConnectContract",
                     c.connect_data},
          std::tuple{"/v2/contract/trust/audit/unconfirmed",
                     "ListUnConfirmedTrustContractAsAuditNode", c.connect_data},
          std::tuple{"/v2/contract/trust/source", "ListTrustContractAsSourceNode", c.source_data},
          std::tuple{"/v2/contract/trust/target", "ListTrustContractAsTargetNode",
                     c.source_data}}) {
      SetUp();
      // Starts from a backend on which the view would succeed, with a root node so that the audit
      // view gets past its first check. One entry is then replaced, so the failure has a single
      // cause.
      std::map<std::string, Backend::Answer> answers = {
          {"GetCurrentNode", Reply(std::string(kRootMe))},
          {"CountContracts", Reply("total: 7")},
          {"QueryContracts", Reply(std::string(kViewPage))},
          {"QueryNodes", Reply(std::string(kNodesAB))}};
      // The localized text reaches the log but not the caller, who gets the English text for
      // 200013.
      answers[c.failing] = Fail(13, "gone", "weg");
      backend_->Set(ByMethod(std::move(answers)));
      Answer a = Do("GET", std::string(target) + "?offset=0&limit=3");
      EXPECT_EQ(a.body, kFailed + data + "}") << target << " " << c.failing;
      // The failing call is the last one: a view does not go on to later calls, nor repeat the
      // failed one.
      EXPECT_EQ(backend_->Calls().size(), c.calls) << target << " " << c.failing;
      EXPECT_TRUE(Logged("[" + std::string(name) + "] " + c.fail_text +
                         " failed, err:NodeNotExists msg:remote invoke error: gone "
                         "friendly_msg:weg"))
          << target << " " << c.failing;
    }
  }
}

// Requests that must not reach a logic operation, and what they answer.
TEST_F(RoutesTest, RefusedRequests) {
  // The failures of binding look alike to the caller, whatever was wrong with the request; the
  // cases therefore differ in what they send and hardly in what they expect.
  const std::string kBindFailure = R"({"code":200009,"message":"server internal error",)"
                                   R"("friendly_message":"server internal error","data":null})";
  // The check-remove route is the one whose binding failure leaves the key out, instead of writing
  // null.
  const std::string kBindFailureWithoutData = R"({"code":200009,"message":"server internal error",)"
                                              R"("friendly_message":"server internal error"})";
  // Well-formed JSON, 200 arrays one inside another, so it is not refused for a syntax error.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // The filler alone is 9 MiB, above the 8 MiB the case names and below the server's own 16 MiB
  // limit. The node id is present, so a missing field is not the reason for the refusal.
  std::string huge = R"({"node_id":"n1","pad":")" + std::string(9 << 20, 'x') + "\"}";

  // The request is a function because the cases differ in method, headers and body. Those that use
  // `deep` or `huge` capture them by reference, which is fine as they run before this test ends.
  struct Case {
    std::string name;
    std::function<Answer()> send;
    std::string want;
  };
  // Each case aims at one fault and keeps the rest valid. They show that a required value counts
  // as missing when it is empty in the query, that an explicit null is refused, that JSON under
  // another content type is not read, and that a contract id in the path does not stand in for the
  // one the body must have.
  const Case cases[] = {
      {"missing required query key", [] { return Do("GET", "/v1/nodes/current"); }, kBindFailure},
      {"empty value counts as absent",
       [] { return Do("GET", "/v1/nodes/current?details_required="); }, kBindFailure},
      {"not a boolean", [] { return Do("GET", "/v1/nodes/current?details_required=yes"); },
       kBindFailure},
      {"not an integer",
       [] {
         // The required key is given, so the bad limit is the one fault left.
         return Do("GET", "/v1/nodes/current/children?details_required=1&paging_config.limit=x");
       },
       kBindFailure},
      {"bad percent escape", [] { return Do("GET", "/v1/nodes/tree?a=%zz"); }, kBindFailure},
      {"declared JSON that does not parse",
       [] { return Json("POST", "/v1/nodes/tree/refresh", "{not json"); }, kBindFailure},
      {"DELETE /v1/node without body", [] { return Do("DELETE", "/v1/node"); }, kBindFailure},
      {"removeType outside its options",
       [] { return Json("DELETE", "/v1/node", R"({"node_id":"n1","removeType":2})"); },
       kBindFailure},
      {"JSON sent as text/plain",
       [] { return Json("DELETE", "/v1/node", R"({"node_id":"n1"})", "text/plain"); },
       kBindFailure},
      {"wrong JSON type", [] { return Json("DELETE", "/v1/node/pre", R"({"node_id":7})"); },
       kBindFailure},
      {"explicit null", [] { return Json("DELETE", "/v1/node/pre", R"({"node_id":null})"); },
       kBindFailure},
      {"explicit null record",
       [] { return Json("POST", "/v1/contracts", R"({"source_meta":null})"); }, kBindFailure},
      {"deeply nested", [&] { return Json("DELETE", "/v1/node/pre", deep); }, kBindFailure},
      {"beyond 8 MiB", [&] { return Json("DELETE", "/v1/node/pre", huge); }, kBindFailure},
      {"invalid UTF-8", [] { return Json("DELETE", "/v1/node/pre", "{\"node_id\":\"\xc3\"}"); },
       kBindFailure},
      {"check-remove binding failure has no data key",
       [] { return Json("POST", "/v1/node/checkremove", "{}"); }, kBindFailureWithoutData},
      {"check-remove body that is not JSON",
       [] { return Json("POST", "/v1/node/checkremove", "node_id=n"); }, kBindFailureWithoutData},
      {"update with meta null", [] { return Json("PUT", "/v1/nodes", R"({"meta":null})"); },
       kBindFailure},
      {"update with meta of the wrong type",
       [] { return Json("PUT", "/v1/nodes", R"({"meta":{"port":9443}})"); }, kBindFailure},
      {"removal step without node id",
       [] { return Json("DELETE", "/v1/node/confirm", R"({"node":"n"})"); }, kBindFailure},
      {"removal step body that is not JSON", [] { return Json("DELETE", "/v1/node/reject", "n1"); },
       kBindFailure},
      {"path id alone is not enough", [] { return Do("PUT", "/v1/contracts/c1/accept"); },
       kBindFailure},
      {"contract body that is not JSON",
       [] { return Json("PUT", "/v1/contracts/c1/reject", R"(contract_id=c1)"); }, kBindFailure},
      {"contract id of the wrong type",
       [] { return Json("POST", "/v1/contracts/trust/accept", R"({"contract_id":1})"); },
       kBindFailure},
      {"path id, body without one",
       [] { return Json("PUT", "/v1/contracts/c1/confirm", R"({"public_key":"AAAA"})"); },
       kBindFailure},
      {"confirm without public_key",
       [] { return Json("PUT", "/v1/contracts/c1/confirm", R"({"contract_id":"c1"})"); },
       kBindFailure},
      {"public_key that is not a string",
       [] {
         // An array where text is expected; the contract id is present and valid.
         return Json("PUT", "/v1/contracts/c1/confirm", R"({"contract_id":"c1","public_key":[]})");
       },
       kBindFailure},
      {"meta of the wrong type",
       [] { return Json("POST", "/v1/contracts", R"({"target_meta":{"port":9443}})"); },
       kBindFailure},
      {"trust creation without apply_message",
       [] { return Json("POST", "/v1/contracts/trust", R"({"node_id":"n2"})"); }, kBindFailure},
      {"audit list of the wrong type",
       [] {
         // The empty `apply_message` is present and so satisfies its requirement, which leaves the
         // audit list, a string instead of an array, as the fault.
         return Json("POST", "/v1/contracts/trust",
                     R"({"node_id":"n2","apply_message":"","audit_node_ids":"n3"})");
       },
       kBindFailure},
      {"removal step without contract_id",
       [] { return Json("DELETE", "/v1/contract/trust/pre", "{}"); }, kBindFailure},
      {"removal without body", [] { return Do("DELETE", "/v1/contract/trust"); }, kBindFailure},
      {"deeply nested contract body",
       [&] { return Json("DELETE", "/v1/contract/trust/confirm", deep); }, kBindFailure},
      {"contract body beyond 8 MiB",
       [&] { return Json("POST", "/v1/contracts/trust/reject", huge); }, kBindFailure},
      {"query offset that is not a number",
       [] { return Do("GET", "/v1/contracts?paging_config.offset=abc&paging_config.limit=5"); },
       kBindFailure},
      {"view without limit", [] { return Do("GET", "/v2/node/children/info?offset=0"); },
       kBindFailure},
      {"view with a limit that is not a number",
       [] { return Do("GET", "/v2/node/children/info?offset=0&limit=x"); }, kBindFailure},
      {"contract view without limit",
       [] { return Do("GET", "/v2/contract/trust/source?offset=0"); }, kBindFailure},
      {"contract view without offset",
       [] { return Do("GET", "/v2/contract/connect/unconfirmed?offset=&limit=5"); }, kBindFailure},
      {"contract view limit not a number",
       [] { return Do("GET", "/v2/contract/trust/audit/confirmed?offset=0&limit=ten"); },
       kBindFailure},
      {"contract view offset not a number",
       [] { return Do("GET", "/v2/contract/trust/target?offset=1.5&limit=5"); }, kBindFailure},
  };
  // There is no SetUp between the cases, so the backend's record covers them all and the single
  // check after the loop holds for the whole table.
  for (const Case& c : cases) {
    Answer a = c.send();
    // A request that cannot be bound is still HTTP 200 on these routes, with the failure in the
    // envelope.
    EXPECT_EQ(a.status, 200u) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
  }
  EXPECT_TRUE(backend_->Calls().empty());
}

// A query value that is not UTF-8 binds as it is; the backend cannot read such
// a text, and its refusal is answered like any failure without details.
TEST_F(RoutesTest, QueryValueThatIsNotUtf8) {
  // The escapes are well formed and decode to the bytes FF and FE, which occur in no valid UTF-8
  // text. A broken escape such as `%zz` is refused earlier, while binding.
  Answer a = Do("GET", "/v1/nodes?id=%ff%fe");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"code":200009,"message":"server internal error",)"
                    R"("friendly_message":"server internal error","data":null})");
}

// The batch proxy over real gRPC: an entry that came without a value is
// written {}, one whose value came empty is written in full.
TEST_F(RoutesTest, BatchEntryWithoutValueAndWithAnEmptyValue) {
  backend_->Set([](const google::protobuf::Message&, google::protobuf::Message* resp) {
    // The generated writer always writes an entry's value, so the entries go
    // out as unknown fields of the map's number, which the client reads as
    // entries.
    google::protobuf::UnknownFieldSet* fields = resp->GetReflection()->MutableUnknownFields(resp);
    // The bytes are one map entry in wire form: tag 0x0A for field 1, the key, then its length 6
    // and the text. Field 2, the value, is simply not there.
    fields->AddLengthDelimited(1, "\n\6absent");                       // key "absent" alone
    // Adds tag 0x12 for field 2 with length 0, so the value is present but empty. The explicit
    // size counts 1 + 1 + 5 + 1 + 1 = 9 bytes; without it the string would end before the final
    // zero byte, and the entry would be cut short.
    fields->AddLengthDelimited(1, std::string("\n\5empty\x12\0", 9));  // key "empty", value {}
    return grpc::Status::OK;
  });
  // GET is one of the seven methods this route takes. Both nodes stand in one comma-separated
  // `nodeIds` value.
  Answer a = Do("GET",
                "/v1/invokes/http/nodes/batch?serviceName=s&servicePort=80&serviceApiPath=/x"
                "&nodeIds=absent,empty");
  EXPECT_EQ(a.status, 200u);
  // The proxy's content type has no charset, unlike that of the envelope routes.
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, R"({"failCount":0,"responses":{"absent":{},)"
                    R"("empty":{"invokeId":"","response":{},"summary":null}},"total":0})");
  // Two nodes, one backend call: the batch is passed on whole, not split by node.
  EXPECT_EQ(backend_->Calls().size(), 1u);
}

TEST_F(RoutesTest, AnswersOutsideTheEnvelope) {
  // No route has this path, so the server answers by itself, without an envelope.
  Answer not_found = Do("GET", "/v3/anything");
  EXPECT_EQ(not_found.status, 404u);
  // The path exists, but for DELETE alone. The server then names the permitted method in the Allow
  // header, rather than answering 404.
  Answer not_allowed = Do("GET", "/v1/node");
  EXPECT_EQ(not_allowed.status, 405u);
  EXPECT_EQ(not_allowed.allow, "DELETE");
  // The contract query does its own binding and treats a broken escape as a bad request in plain
  // text. The same escape on `/v1/nodes/tree`, a uniform route, is answered with HTTP 200 and an
  // envelope, as RefusedRequests shows.
  Answer bad_query = Do("GET", "/v1/contracts?paging_config.offset=%zz");
  EXPECT_EQ(bad_query.status, 400u);
  EXPECT_EQ(bad_query.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(bad_query.body, R"(invalid URL escape "%zz")");
}

// The document is served as generated (setting OpenApi, on by default); the
// console only with Console, off by default as here.
TEST_F(RoutesTest, ServesTheDocumentAndNoConsoleByDefault) {
  Answer doc = Do("GET", "/openapi.json");
  EXPECT_EQ(doc.status, 200u);
  EXPECT_EQ(doc.content_type, "application/json");
  // Generates the document a second time and compares. A plain truth check keeps a mismatch from
  // printing both documents in full.
  EXPECT_TRUE(doc.body == OpenApiDocument());
  // With the setting off, RegisterHandlers leaves the console row out, so neither the index nor a
  // file has a route and both give 404.
  EXPECT_EQ(Do("GET", "/console/").status, 404u);
  EXPECT_EQ(Do("GET", "/console/console.js").status, 404u);
}

}  // namespace
}  // namespace qel::app::handler
