// The route table end to end inside one process: real HTTP on a loopback
// port into the server, real gRPC on another into a programmable backend.

#include "cmd/qel-bff-api/internal/handler/routes.h"

#include <google/protobuf/text_format.h>
#include <google/rpc/status.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/tovra/common/errors.pb.h"
#include "api/tovra/svc/cascading/cascading.grpc.pb.h"
#include "cmd/qel-bff-api/internal/entity/codes.h"
#include "cmd/qel-bff-api/internal/languages/languages.h"
#include "framework/i18n/i18n.h"
#include "framework/log/process_log.h"
#include "framework/logx/logx.h"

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

  Backend() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~Backend() override { server_->Shutdown(); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Set(Answer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
  }
  // "Method request-text lang" of each call so far.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
    answer_ = nullptr;
  }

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
  QEL_BACKEND_METHOD(CountCurrentNodeChildrenNodes)
  QEL_BACKEND_METHOD(UpdateNode)
  QEL_BACKEND_METHOD(RemoveNode)
  QEL_BACKEND_METHOD(CheckRemoveNode)
  QEL_BACKEND_METHOD(PreRemoveNode)
  QEL_BACKEND_METHOD(ConfirmRemoveNode)
  QEL_BACKEND_METHOD(RejectRemoveNode)
  QEL_BACKEND_METHOD(QueryContracts)
#undef QEL_BACKEND_METHOD

 private:
  grpc::ServerUnaryReactor* Serve(grpc::CallbackServerContext* ctx, const char* method,
                                  const google::protobuf::Message& req,
                                  google::protobuf::Message* resp) {
    std::string lang = "<none>";
    auto it = ctx->client_metadata().find("lang");
    if (it != ctx->client_metadata().end()) lang.assign(it->second.data(), it->second.size());
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::string(method) + " {" + req.ShortDebugString() + "} lang=" + lang);
      answer = answer_;
    }
    grpc::Status status = answer ? answer(req, resp) : grpc::Status::OK;
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  Answer answer_;
  std::vector<std::string> calls_;
};

// An answer that fills the response from protobuf text.
Backend::Answer Reply(std::string text) {
  return [text](const google::protobuf::Message&, google::protobuf::Message* resp) {
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, resp)) << text;
    return grpc::Status::OK;
  };
}

// A failure carrying the backend's error record as a status detail.
Backend::Answer Fail(int sub_code, std::string message, std::string localized) {
  return [=](const google::protobuf::Message&, google::protobuf::Message*) {
    qel::common::ErrorMessage record;
    record.set_code(qel::common::ObjectNotExists);
    record.set_sub_code(sub_code);
    record.set_message(message);
    record.set_localized_message(localized);
    google::rpc::Status status;
    status.set_code(grpc::StatusCode::NOT_FOUND);
    status.set_message(message);
    status.add_details()->PackFrom(record);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, message, status.SerializeAsString());
  };
}

// Answers each method as `by_method` says (keyed by the method's name, its
// request message's name without "Request"); other methods answer empty.
Backend::Answer PerMethod(std::map<std::string, Backend::Answer> by_method) {
  return [by_method = std::move(by_method)](const google::protobuf::Message& req,
                                            google::protobuf::Message* resp) {
    std::string method = req.GetDescriptor()->name();
    method.resize(method.size() - std::string_view("Request").size());
    auto it = by_method.find(method);
    return it == by_method.end() ? grpc::Status::OK : it->second(req, resp);
  };
}

struct Answer {
  unsigned status = 0;
  std::string allow;
  std::string content_type;
  std::string body;
};

class RoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
    log::SetSink([](std::string_view) {});
    // Set once: the sink runs under the log's own lock, so setting it while
    // holding log_mu_ could deadlock against a server thread writing a line.
    logx::SetSink([](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_lines_.emplace_back(line);
    });
    languages::RegisterLanguages();
    ASSERT_FALSE(i18n::LoadCatalogue("/nonexistent/languages"));
    entity::RegisterProgramCodes();

    backend_ = new Backend();
    config::Config c;
    c.CascadingClient.Client.Target = backend_->address();
    c.CascadingClient.Client.Insecure = true;
    c.CascadingClient.Client.Retry.Retries = 1;
    c.CascadingClient.MaxCallRecvMsgSize = 1 << 24;
    c.CascadingClient.MaxCallSendMsgSize = 1 << 24;
    c.Rest.Name = "routes-test";
    c.Rest.Host = "127.0.0.1";
    c.Rest.Port = 0;
    c.Rest.MaxBytes = 16 << 20;
    c.Rest.Log.Level = "debug";
    c.Rest.Log.Encoding = "plain";
    auto client = cascading::NewCascadingClient(c.CascadingClient);
    ASSERT_FALSE(client.error) << client.error.Text();
    svc_ctx_ =
        new svc::ServiceContext{.Config = c, .CascadingClient = client.value, .ErrorParser = {}};
    auto server = rest::Server::New(c.Rest, rest::ServerOptions{.threads = 2});
    ASSERT_FALSE(server.error) << server.error.Text();
    server_ = server.value.release();
    ASSERT_FALSE(RegisterHandlers(*server_, *svc_ctx_));
    ASSERT_FALSE(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete svc_ctx_;
    delete backend_;
    logx::SetSink(nullptr);
    log::SetSink(nullptr);
  }
  void SetUp() override {
    backend_->Reset();
    std::lock_guard<std::mutex> lock(log_mu_);
    log_lines_.clear();
  }

  static Answer Do(std::string_view method, std::string_view target, std::string body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->Port()});
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty()) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(socket, buffer, parser);
    const auto& res = parser.get();
    return Answer{res.result_int(), std::string(res[http::field::allow]),
                  std::string(res[http::field::content_type]), res.body()};
  }
  static Answer Json(std::string_view method, std::string_view target, std::string body,
                     std::string content_type = "application/json") {
    return Do(method, target, std::move(body), {{"Content-Type", content_type}});
  }

  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_lines_;
  }
  bool Logged(std::string_view text) {
    for (const std::string& l : LogLines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static inline Backend* backend_ = nullptr;
  static inline svc::ServiceContext* svc_ctx_ = nullptr;
  static inline rest::Server* server_ = nullptr;
  static inline std::mutex log_mu_;
  static inline std::vector<std::string> log_lines_;
};

constexpr std::string_view kNodeN1 =
    R"({"id":"n1","is_current":true,"is_root":true,"level":1,"parent_node_id":"",)"
    R"("meta":{"address":"10.0.0.1","name":"\u003croot\u003e","port":"8080","realm":"a.b"},)"
    R"("contract_id":"","create_at":"2023-11-14T22:13:20Z","communicate_at":"",)"
    R"("online_status":true})";
constexpr std::string_view kNodeN1Text =
    R"(id: "n1" is_current: true is_root: true level: 1 online_status: true
       meta { address: "10.0.0.1" name: "<root>" port: "8080" realm: "a.b" }
       create_at { seconds: 1700000000 nanos: 5 })";

TEST_F(RoutesTest, CurrentNodeSuccessIsByteExact) {
  backend_->Set(Reply(R"(node_id: "n1" node_detail { )" + std::string(kNodeN1Text) + "}"));
  Answer a = Do("GET", "/v1/nodes/current?details_required=true");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, R"({"code":0,"message":"success","friendly_message":"success",)"
                    R"("data":{"node_id":"n1","node_detail":)" +
                        std::string(kNodeN1) + "}}");
  EXPECT_EQ(backend_->Calls(),
            std::vector<std::string>{"GetCurrentNode {details_required: true} lang="});
  EXPECT_TRUE(Logged("[GetCurrentNode] do GetCurrentNode...,req:{RequireDetails:true}"));
  EXPECT_TRUE(
      Logged("[GetCurrentNode] do CascadingClient.GetCurrentNode success, response:"
             "node_id: \"n1\" node_detail {"));
  EXPECT_TRUE(
      Logged("resp:{n1 {n1 true true 1  {10.0.0.1 <root> 8080 a.b}  "
             "2023-11-14T22:13:20Z  true}} err:<nil>"));
  EXPECT_TRUE(Logged(std::string(56, '_')));
}

TEST_F(RoutesTest, BackendFailures) {
  struct Case {
    std::string name;
    Backend::Answer answer;
    std::string accept_language;
    std::string want;
    std::string want_log;
  };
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
         return grpc::Status(grpc::StatusCode::INTERNAL, "boom");
       },
       "en",
       R"({"code":200009,"message":"server internal error",)"
       R"("friendly_message":"server internal error","data":null})",
       "failed, err:Succeed msg:rpc error: code = Internal desc = boom "
       "friendly_msg:server internal error:rpc error: code = Internal desc = boom"},
  };
  for (const Case& c : cases) {
    SetUp();
    backend_->Set(c.answer);
    Answer a = Do("GET", "/v1/nodes/current?details_required=1", "",
                  {{"Accept-Language", c.accept_language}});
    EXPECT_EQ(a.status, 200u) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
    EXPECT_TRUE(Logged(c.want_log)) << c.name;
    EXPECT_TRUE(Logged("resp:<nil> err:")) << c.name;
    EXPECT_FALSE(Logged(std::string(56, '_'))) << c.name;
  }
}

// Each node query: what reaches the backend and what the caller reads.
TEST_F(RoutesTest, NodeQueries) {
  struct Case {
    std::string method;
    std::string target;
    std::string backend_answer;
    std::string want_call;
    std::string want_data;
    std::string want_request_line;
  };
  const std::string n1 = "{" + std::string(kNodeN1Text) + "}";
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
  for (const Case& c : cases) {
    SetUp();
    backend_->Set(Reply(c.backend_answer));
    Answer a = Do(c.method, c.target);
    EXPECT_EQ(a.body, R"({"code":0,"message":"success","friendly_message":"success","data":)" +
                          c.want_data + "}")
        << c.target;
    EXPECT_EQ(backend_->Calls(), std::vector<std::string>{c.want_call + " lang="}) << c.target;
    if (!c.want_request_line.empty()) {
      EXPECT_TRUE(Logged(c.want_request_line)) << c.target;
    }
  }
  EXPECT_TRUE(Logged("[RefreshNodeTree] do CascadingClient.RefreshNodeTree success, response:"));
}

// Each change route: what reaches the backend, what the caller reads, and
// the request line.
TEST_F(RoutesTest, NodeChanges) {
  struct Case {
    std::string method;
    std::string target;
    std::string json;
    std::string backend_answer;
    std::string want_call;
    std::string want_data;
    std::string want_request_line;
  };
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
  EXPECT_TRUE(Logged("[RejectRemoveNode] do CascadingClient.RejectRemoveNode success, response:"));

  SetUp();
  backend_->Set(Fail(32, "busy", "忙"));
  Answer refused = Json("DELETE", "/v1/node/confirm", R"({"node_id":"n3"})");
  EXPECT_EQ(refused.body, R"({"code":200032,"message":"can not remove node",)"
                          R"("friendly_message":"can not remove node","data":null})");
  EXPECT_TRUE(
      Logged("[ConfirmRemoveNode] do CascadingClient.ConfirmRemoveNode failed, "
             "err:CanNotRemoveNode msg:remote invoke error: busy friendly_msg:忙"));
}

constexpr std::string_view kEmptyPage = R"({"count":0,"total":0,"infos":[]})";

std::string Envelope(int code, std::string_view message, std::string_view data) {
  return R"({"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) +
         R"(","friendly_message":")" + std::string(message) + R"(","data":)" + std::string(data) +
         "}";
}

// A row of the node views for node `id` with contract `cid` in status 6.
std::string Row(std::string_view id, std::string_view cid) {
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
  const std::string children = R"(count: 2 children_node_ids: "a" children_node_ids: "b")"
                               R"( node_details { key: "a" value { id: "a" contract_id: "ca" } })"
                               R"( node_details { key: "b" value { id: "b" contract_id: "cb" } })";
  const std::string parents =
      R"(nodes { id: "a" contract_id: "ca" } nodes { id: "b" contract_id: "cb" })";
  const std::string both = R"(contracts { id: "cb" contract_status: COMPLETED })"
                           R"( contracts { id: "ca" contract_status: COMPLETED })";
  struct Case {
    std::string name;
    std::string target;
    std::map<std::string, Backend::Answer> backend;
    size_t want_calls;
    std::string want;
    std::string want_log;
  };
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
  for (const Case& c : cases) {
    SetUp();
    backend_->Set(PerMethod(c.backend));
    Answer a = Do("GET", c.target);
    EXPECT_EQ(a.body, c.want) << c.name;
    EXPECT_EQ(backend_->Calls().size(), c.want_calls) << c.name;
    EXPECT_TRUE(Logged(c.want_log)) << c.name;
  }

  // What the children view asks of the backend.
  SetUp();
  backend_->Set(PerMethod(
      {{"GetCurrentNodeChildrenNodes", Reply(children)}, {"QueryContracts", Reply(both)}}));
  Do("GET", "/v2/node/children/info?offset=4&limit=2");
  std::vector<std::string> calls = backend_->Calls();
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
  const std::string tree =
      R"(nodes { id: "root" } nodes { id: "me" } nodes { id: "alias" is_current: true })"
      R"( nodes { id: "t1" } nodes { id: "t2" } nodes { id: "free" })";
  const std::string trusts =
      R"(contracts { id: "x1" target_node_id: "t1" } contracts { id: "x2" target_node_id: "t2" })";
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
  for (const Case& c : cases) {
    SetUp();
    backend_->Set(PerMethod(c.backend));
    EXPECT_EQ(Do("GET", "/v2/node/untrusted").body, c.want) << c.name;
  }
  EXPECT_TRUE(Logged("QueryContract failed failed, err:NodeNotExists"));

  SetUp();
  backend_->Set(PerMethod({{"GetCurrentNode", Reply(R"(node_id: "me")")}}));
  Do("GET", "/v2/node/untrusted");
  EXPECT_EQ(
      backend_->Calls(),
      (std::vector<std::string>{
          "GetCurrentNode {details_required: true} lang=", "GetNodeTree {} lang=",
          R"(QueryContracts {paging_config { } filter_option { status_filters: APPROVED )"
          R"(status_filters: CREATED status_filters: PENDING status_filters: DELETING )"
          R"(status_filters: COMPLETED status_filters: CONFIRMED type_filters: CrossNodeTrust )"
          R"(source_node_filters: "me" }} lang=)"}));
  EXPECT_TRUE(Logged(" do CascadingClient.GetCurrentNode success, response:node_id: \"me\""));
}

// Requests that must not reach a logic operation, and what they answer.
TEST_F(RoutesTest, RefusedRequests) {
  const std::string kBindFailure = R"({"code":200009,"message":"server internal error",)"
                                   R"("friendly_message":"server internal error","data":null})";
  const std::string kBindFailureWithoutData = R"({"code":200009,"message":"server internal error",)"
                                              R"("friendly_message":"server internal error"})";
  const std::string kUnimplemented = R"({"code":10004,"message":"unimplemented method",)"
                                     R"("friendly_message":"unimplemented method","data":null})";
  std::string deep(200, '[');
  deep += std::string(200, ']');
  std::string huge = R"({"node_id":"n1","pad":")" + std::string(9 << 20, 'x') + "\"}";

  struct Case {
    std::string name;
    std::function<Answer()> send;
    std::string want;
  };
  const Case cases[] = {
      {"missing required query key", [] { return Do("GET", "/v1/nodes/current"); }, kBindFailure},
      {"empty value counts as absent",
       [] { return Do("GET", "/v1/nodes/current?details_required="); }, kBindFailure},
      {"not a boolean", [] { return Do("GET", "/v1/nodes/current?details_required=yes"); },
       kBindFailure},
      {"not an integer",
       [] {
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
      {"body id wins over path id",
       [] { return Json("PUT", "/v1/contracts/c1/accept", R"({"contract_id":"c2"})"); },
       kUnimplemented},
      {"path id alone is not enough", [] { return Do("PUT", "/v1/contracts/c1/accept"); },
       kBindFailure},
      {"view without limit", [] { return Do("GET", "/v2/node/children/info?offset=0"); },
       kBindFailure},
      {"view with a limit that is not a number",
       [] { return Do("GET", "/v2/node/children/info?offset=0&limit=x"); }, kBindFailure},
  };
  for (const Case& c : cases) {
    Answer a = c.send();
    EXPECT_EQ(a.status, 200u) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
  }
  EXPECT_TRUE(backend_->Calls().empty());
}

// A query value that is not UTF-8 binds as it is; the backend cannot read such
// a text, and its refusal is answered like any failure without details.
TEST_F(RoutesTest, QueryValueThatIsNotUtf8) {
  Answer a = Do("GET", "/v1/nodes?id=%ff%fe");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"code":200009,"message":"server internal error",)"
                    R"("friendly_message":"server internal error","data":null})");
}

TEST_F(RoutesTest, AnswersOutsideTheEnvelope) {
  Answer not_found = Do("GET", "/v3/anything");
  EXPECT_EQ(not_found.status, 404u);
  Answer not_allowed = Do("GET", "/v1/node");
  EXPECT_EQ(not_allowed.status, 405u);
  EXPECT_EQ(not_allowed.allow, "DELETE");
  Answer bad_query = Do("GET", "/v1/contracts?paging_config.offset=%zz");
  EXPECT_EQ(bad_query.status, 400u);
  EXPECT_EQ(bad_query.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(bad_query.body, R"(invalid URL escape "%zz")");
}

}  // namespace
}  // namespace qel::app::handler
