/*
 * Checks how a failed gRPC call becomes an error with a main code, a sub code, a plain text and a
 * localized text. The parser either finds an error record among the status details or falls back
 * to a server internal error. Most tests build the status by hand with StatusWithDetails, wrap it
 * in StatusError and parse it. One test sends such a status through a real call, to show that the
 * details survive the trip. The last test covers the naming of enum values.
 */
#include "framework/utils/grpc/client_grpc/error_parser.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/tovra/common/errors.pb.h"
#include "api/tovra/svc/cascading/cascading.grpc.pb.h"
#include "framework/i18n/i18n.h"
#include "framework/utils/grpc/client_grpc/client_grpc.h"
#include "framework/utils/grpc/client_grpc/enum_name.h"
#include "framework/utils/grpc/client_grpc/status_error.h"
#include "google/rpc/status.pb.h"
#include "pkg/client/cascading/testing/fake_cascading_backend.h"

namespace qel::client_grpc {
namespace {

namespace pb = ::tovra::qel::cascading;
using Parser = ErrorParser<pb::ErrorCode>;

class ErrorParserTest : public ::testing::Test {
 protected:
  // An absent error means success, so a missing languages directory must not count as a failure.
  // Nothing here registers the program catalogue, which is why the Chinese fallback below begins
  // with "服务内部错误" and not with the program's "服务器内部错误".
  static void SetUpTestSuite() { ASSERT_FALSE(i18n::LoadCatalogue("no-such-languages-dir")); }
};

// The sub code is a bare number and not an enum, so that a test can send one without a name, such
// as 99.
common::ErrorMessage Record(common::ErrorCode code, int32_t sub_code, std::string message,
                            std::string localized) {
  common::ErrorMessage m;
  m.set_code(code);
  m.set_sub_code(sub_code);
  m.set_message(std::move(message));
  m.set_localized_message(std::move(localized));
  return m;
}

// PackFrom stores the type URL beside the serialized bytes; that URL is what tells one kind of
// detail from another.
google::protobuf::Any Pack(const google::protobuf::Message& m) {
  google::protobuf::Any any;
  any.PackFrom(m);
  return any;
}

// A status as gRPC hands it to the client: the details ride serialized.
grpc::Status StatusWithDetails(grpc::StatusCode code, std::string message,
                               const std::vector<google::protobuf::Any>& details) {
  // The code and message go in twice, inside the serialized google.rpc.Status and on the
  // grpc::Status itself. st takes its own copy of the message first, so moving the string in the
  // return statement leaves the serialized form intact.
  google::rpc::Status st;
  st.set_code(code);
  st.set_message(message);
  for (const auto& d : details) *st.add_details() = d;
  return grpc::Status(code, std::move(message), st.SerializeAsString());
}

// A default-built Error stands for no error, and the result is then empty rather than a record
// with a success code.
TEST_F(ErrorParserTest, AbsentErrorGivesAbsentResult) {
  EXPECT_FALSE(Parser().Parse(Context::Background(), errors::Error()).has_value());
}

// The order of the details decides: the first readable record wins, whether it comes bare as
// ErrorMessage or inside an ErrorDetail.
TEST_F(ErrorParserTest, ReadsTheFirstErrorRecordAmongTheDetails) {
  // A well-formed detail of a type that holds no error record; the search must pass over it.
  common::BadRequestErrMessage other;
  other.set_field_name("id");
  common::ErrorDetail detail;
  *detail.mutable_error() = Record(common::BadRequest, 2, "from detail", "localized detail");
  google::protobuf::Any unknown;
  unknown.set_type_url("type.googleapis.com/some.unknown.Message");
  unknown.set_value("\x0a\x01x");
  // The type URL names the wanted message but the bytes do not parse. The search must go on to the
  // next detail and not give up.
  google::protobuf::Any corrupt;
  corrupt.set_type_url("type.googleapis.com/qel.common.ErrorMessage");
  corrupt.set_value("\xff\xff\xff");
  // The localized text is left empty on purpose: LocalizedText() must then repeat Error(), prefix
  // included.
  const auto message = Pack(Record(common::ObjectNotExists, 13, "node n1 missing", ""));

  struct Case {
    const char* name;
    std::vector<google::protobuf::Any> details;
    common::ErrorCode main;
    int sub;
    std::string error;
    std::string localized;
  };
  // In the first case the record has sub code 13 and no localized text, so both texts read "remote
  // invoke error: node n1 missing". In the fourth, an ErrorDetail with nothing set still counts as
  // found: the result is Succeed and 0 with a bare prefix, and the ObjectNotExists record behind
  // it is not reached.
  const Case cases[] = {
      {"other message, then ErrorMessage",
       {Pack(other), message},
       common::ObjectNotExists,
       13,
       "remote invoke error: node n1 missing",
       "remote invoke error: node n1 missing"},
      {"ErrorDetail before ErrorMessage wins",
       {Pack(detail), message},
       common::BadRequest,
       2,
       "remote invoke error: from detail",
       "localized detail"},
      {"unknown type and corrupt record skipped",
       {unknown, corrupt, Pack(detail)},
       common::BadRequest,
       2,
       "remote invoke error: from detail",
       "localized detail"},
      {"ErrorDetail without error is an empty record",
       {Pack(common::ErrorDetail()), message},
       common::Succeed,
       0,
       "remote invoke error: ",
       "remote invoke error: "},
      {"sub code without a name passes",
       {Pack(Record(common::Timeout, 99, "m", "l"))},
       common::Timeout,
       99,
       "remote invoke error: m",
       "l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err =
        StatusError(StatusWithDetails(grpc::StatusCode::NOT_FOUND, "not found", c.details));
    auto parsed = Parser().Parse(Context::Background(), err);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->MainErrorCode(), c.main);
    // Compared as numbers because 99 has no enumerator; the parser must hand it on unchanged.
    EXPECT_EQ(static_cast<int>(parsed->SubErrorCode()), c.sub);
    EXPECT_EQ(parsed->Error(), c.error);
    EXPECT_EQ(parsed->LocalizedText(), c.localized);
    // The raw text comes from the gRPC status and not from the record, so it is the same in each
    // case.
    EXPECT_EQ(parsed->RawError(), "rpc error: code = NotFound desc = not found");
  }
}

// Without a usable record the main code is ServerInternal, whatever the gRPC code was.
TEST_F(ErrorParserTest, FallsBackToServerInternalWithLocalizedText) {
  const errors::Error unavailable =
      StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  const std::string unavailable_text = "rpc error: code = Unavailable desc = down";
  // An error that never was a gRPC status; its text is used as it stands, without the "rpc error"
  // form.
  const errors::Error plain = errors::Error::New("dial failed");
  google::protobuf::Any unknown;
  unknown.set_type_url("type.googleapis.com/some.unknown.Message");
  const errors::Error no_record =
      StatusError(StatusWithDetails(grpc::StatusCode::INTERNAL, "boom", {unknown}));
  // Here the details blob itself is no serialized status, unlike no_record, where the blob parses
  // but holds only an unknown type.
  const errors::Error bad_blob =
      StatusError(grpc::Status(grpc::StatusCode::INTERNAL, "boom", "\xff\xff not a status"));

  struct Case {
    const char* name;
    Context ctx;
    errors::Error err;
    std::string text;
    std::string localized;
  };
  // The localized text is a translated prefix, a colon without a space, and the raw text. For
  // "zh-CN" only the prefix changes; "rpc error: code = Unavailable desc = down" stays in English.
  const Case cases[] = {
      {"unavailable, English", Context::Background().WithLanguage("en"), unavailable,
       unavailable_text, "server internal error:" + unavailable_text},
      {"unavailable, no language uses the default", Context::Background(), unavailable,
       unavailable_text, "server internal error:" + unavailable_text},
      {"unavailable, Simplified Chinese", Context::Background().WithLanguage("zh-CN"), unavailable,
       unavailable_text, "服务内部错误:" + unavailable_text},
      {"plain error", Context::Background(), plain, "dial failed",
       "server internal error:dial failed"},
      {"status without a record", Context::Background(), no_record,
       "rpc error: code = Internal desc = boom",
       "server internal error:rpc error: code = Internal desc = boom"},
      {"unreadable details", Context::Background(), bad_blob,
       "rpc error: code = Internal desc = boom",
       "server internal error:rpc error: code = Internal desc = boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parser().Parse(c.ctx, c.err);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->MainErrorCode(), common::ServerInternal);
    EXPECT_EQ(parsed->SubErrorCode(), pb::Succeed);
    // Error() has no "remote invoke error: " prefix here, since no backend record was read; it
    // equals RawError().
    EXPECT_EQ(parsed->Error(), c.text);
    EXPECT_EQ(parsed->RawError(), c.text);
    EXPECT_EQ(parsed->LocalizedText(), c.localized);
  }
}

// The record travels in the status trailer of a real call.
TEST_F(ErrorParserTest, ReadsTheRecordSentByABackend) {
  // Declared before the connection, so it is destroyed after it and the server outlives its
  // client.
  testing::FakeCascadingBackend backend;
  backend.SetHandler([](const auto&, const auto&, auto*) {
    return StatusWithDetails(
        grpc::StatusCode::NOT_FOUND, "no node",
        {Pack(Record(common::ObjectNotExists, pb::NodeNotExists, "node x", "节点不存在"))});
  });
  // Insecure has to match the backend, which listens without TLS.
  Config config{.Name = "c",
                .Target = backend.address(),
                .Insecure = true,
                .Retry = {.Retries = 1, .Interval = std::chrono::milliseconds(1)},
                .CaFile = {}, .CertFile = {}, .KeyFile = {}};
  auto conn = Dial(config, {});
  ASSERT_TRUE(conn.ok());
  // Shared, so that the start function below can hold its own reference to the stub.
  auto stub = std::shared_ptr<pb::CascadingModule::Stub>(
      pb::CascadingModule::NewStub(conn.value->channel()));

  boost::asio::io_context ioc;
  errors::Error err;
  // The coroutine only carries the error out through err. The ASSERT macros use a plain return,
  // which a coroutine does not allow, so the checks wait until run() has come back.
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        auto start = [stub](grpc::ClientContext* c, const pb::PingRequest& q,
                            grpc::CompletionQueue* cq) { return stub->PrepareAsyncPing(c, q, cq); };
        auto result = co_await conn.value->Invoke<pb::PingResponse>(
            Context::Background(), "/tovra.qel.cascading.CascadingModule/Ping", pb::PingRequest(),
            std::move(start));
        err = result.error;
      },
      boost::asio::detached);
  ioc.run();

  auto parsed = Parser().Parse(Context::Background(), err);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->MainErrorCode(), common::ObjectNotExists);
  EXPECT_EQ(parsed->SubErrorCode(), pb::NodeNotExists);
  // The backend gave different texts to the status ("no node") and the record ("node x"), which
  // shows that Error() reads the record and RawError() the status.
  EXPECT_EQ(parsed->Error(), "remote invoke error: node x");
  EXPECT_EQ(parsed->LocalizedText(), "节点不存在");
  EXPECT_EQ(parsed->RawError(), "rpc error: code = NotFound desc = no node");
}

// Protobuf's open enums can hold numbers the schema does not name; those come out in decimal,
// negative ones included.
TEST(EnumNameTest, NameOrNumber) {
  EXPECT_EQ(EnumName(pb::NodeNotExists), "NodeNotExists");
  EXPECT_EQ(EnumName(pb::Succeed), "Succeed");
  EXPECT_EQ(EnumName(static_cast<pb::ErrorCode>(99)), "99");
  EXPECT_EQ(EnumName(static_cast<pb::ErrorCode>(-3)), "-3");
}

}  // namespace
}  // namespace qel::client_grpc
