/*
 * Drives the client built by NewCascadingClient against a fake backend and checks what the backend
 * recorded as well as what the caller got. TestConfig supplies the configuration, and RunToEnd
 * turns each coroutine into a plain result. The size test compares call counts to tell on which
 * side a limit took effect. The method test expands the same QEL_CASCADING_METHODS list that
 * generates the client, so CallEveryMethod follows that list without edits, while the expected
 * counts are written by hand.
 */
#include "pkg/client/cascading/cascading_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/utils/grpc/client_grpc/status_error.h"
#include "framework/utils/grpc/client_grpc/testing/run_to_end.h"
#include "pkg/client/cascading/testing/fake_cascading_backend.h"

namespace qel::cascading {
namespace {

namespace asio = boost::asio;
using qel::testing::RunToEnd;
namespace pb = ::tovra::qel::cascading;
using ::testing::StartsWith;

Config TestConfig(const std::string& target, int64_t max_recv, int64_t max_send) {
  Config c;
  c.Client = {.Name = "cascading",
              .Target = target,
              .Insecure = true,
              .Retry = {.Retries = 3, .Interval = std::chrono::milliseconds(10)},
              .CaFile = {}, .CertFile = {}, .KeyFile = {}};
  c.MaxCallRecvMsgSize = max_recv;
  c.MaxCallSendMsgSize = max_send;
  return c;
}

// The encoded request is a few bytes larger than `bytes`, since protobuf adds a tag and a length;
// limits under test need that margin.
pb::PingRequest PingOf(size_t bytes) {
  pb::PingRequest req;
  req.set_message(std::string(bytes, 'p'));
  return req;
}

TEST(CascadingClientTest, MessageSizeLimitsApplyToEveryCall) {
  testing::FakeCascadingBackend backend;
  // The downcasts hold because this test calls nothing but Ping.
  backend.SetHandler(
      [](const auto&, const google::protobuf::Message& req, google::protobuf::Message* resp) {
        // Echo, so the answer is as large as the request.
        static_cast<pb::PingResponse*>(resp)->set_message(
            static_cast<const pb::PingRequest&>(req).message());
        return grpc::Status::OK;
      });
  // `want_server_calls` separates the two failures: an oversized request is stopped before it
  // leaves (0), while an oversized answer is refused after the backend has handled the call (1).
  // That 1 also shows the refusal is not retried, although TestConfig allows 3 tries.
  struct Case {
    const char* name;
    int64_t max_recv;
    int64_t max_send;
    size_t bytes;
    std::optional<std::string> want_error_prefix;
    size_t want_server_calls;
  };
  const Case cases[] = {
      {"within both limits", 4096, 4096, 1000, std::nullopt, 1},
      {"request larger than the send limit", 1 << 20, 512, 1000,
       "rpc error: code = ResourceExhausted desc = ", 0},
      {"answer larger than the receive limit", 512, 1 << 20, 1000,
       "rpc error: code = ResourceExhausted desc = ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewCascadingClient(TestConfig(backend.address(), c.max_recv, c.max_send));
    ASSERT_TRUE(client.ok()) << client.error.Text();
    // The backend is shared by the cases and its record keeps growing, so each case counts from
    // here.
    size_t before = backend.Calls().size();

    auto result = RunToEnd(client.value.Ping(Context::Background(), PingOf(c.bytes)));

    if (c.want_error_prefix) {
      // An unexpected success fails here too, because its error text is empty.
      EXPECT_THAT(result.error.Text(), StartsWith(*c.want_error_prefix));
    } else {
      ASSERT_TRUE(result.ok()) << result.error.Text();
      EXPECT_EQ(result.value.message().size(), c.bytes);
    }
    EXPECT_EQ(backend.Calls().size() - before, c.want_server_calls);
  }
}

struct Tally {
  int answered = 0;
  int unimplemented = 0;
};

// Reduces the differing response types to a status code, so that all methods fit one vector. A
// failed call must carry a GrpcStatusError, as the pointer is dereferenced unchecked.
template <class Response>
asio::awaitable<grpc::StatusCode> CodeOf(asio::awaitable<errors::Result<Response>> call) {
  errors::Result<Response> r = co_await std::move(call);
  if (r.ok()) co_return grpc::StatusCode::OK;
  co_return r.error.template As<client_grpc::GrpcStatusError>()->status().error_code();
}

// `c` is taken by value so that it lives in the coroutine frame; the lambdas refer to it across
// every suspension.
asio::awaitable<Tally> CallEveryMethod(CascadingModuleClient c) {
  const std::vector<std::function<asio::awaitable<grpc::StatusCode>()>> calls = {
#define QEL_CALL_ONE(method, request, response) \
  [&c] { return CodeOf(c.method(Context::Background(), pb::request())); },
      QEL_CASCADING_METHODS(QEL_CALL_ONE)
#undef QEL_CALL_ONE
  };
  Tally tally;
  for (const auto& call : calls) {
    grpc::StatusCode code = co_await call();
    if (code == grpc::StatusCode::OK) ++tally.answered;
    // Any other code enters neither count, so the totals then fall short of 35.
    if (code == grpc::StatusCode::UNIMPLEMENTED) ++tally.unimplemented;
  }
  co_return tally;
}

// Every method reaches the backend under its own name: the fake answers the
// five it implements and refuses the rest as unimplemented.
TEST(CascadingClientTest, EveryMethodIsCalledUnderItsSchemaName) {
  testing::FakeCascadingBackend backend;
  auto client = NewCascadingClient(TestConfig(backend.address(), 1 << 20, 1 << 20));
  ASSERT_TRUE(client.ok()) << client.error.Text();

  Tally tally = RunToEnd(CallEveryMethod(client.value));

  EXPECT_EQ(tally.answered, 5);
  EXPECT_EQ(tally.unimplemented, 30);
  std::vector<std::string> methods;
  for (const auto& call : backend.Calls()) methods.push_back(call.method);
  // The exact order holds because CallEveryMethod awaits each call before starting the next.
  // Refused calls do not appear in the record.
  EXPECT_THAT(methods,
              ::testing::ElementsAre("Ping", "GetCurrentNode", "InvokeNodeService",
                                     "BatchInvokeNodeService", "GetInvokeNodeServiceRecords"));
}

// The failure comes from creating the client, before any call, so nothing has to listen at the
// target.
TEST(CascadingClientTest, TlsWithAnUnreadableCaFileIsRefused) {
  Config c = TestConfig("127.0.0.1:1", 1 << 20, 1 << 20);
  c.Client.Insecure = false;
  c.Client.CaFile = "/nonexistent/ca.pem";
  auto client = NewCascadingClient(c);
  EXPECT_THAT(client.error.Text(), StartsWith("create grpc connection failed: "));
}

}  // namespace
}  // namespace qel::cascading
