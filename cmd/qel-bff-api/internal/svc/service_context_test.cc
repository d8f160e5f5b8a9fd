/*
 * Runs the service context and its ping loop against a fake backend or an address where nothing
 * listens, and judges them by the log lines they write. RunUntilLines drives the event loop on the
 * test's own thread and stops the pinging once enough lines have arrived. The schedule and the
 * ping text are tested as pure functions, without a loop. Log sink, default language and time zone
 * are process-wide, so the tests put them back when they are done.
 */
#include "cmd/qel-bff-api/internal/svc/service_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qel-bff-api/internal/svc/ping.h"
#include "framework/i18n/i18n.h"
#include "framework/logx/logx.h"
#include "pkg/client/cascading/testing/fake_cascading_backend.h"

namespace qel::app::svc {
namespace {

namespace pb = ::tovra::qel::cascading;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

config::Config TestConfig(const std::string& target, const std::string& lang) {
  config::Config c;
  c.CascadingClient.Client = {.Name = "cascading",
                              .Target = target,
                              .Insecure = true,
                              .Retry = {.Retries = 2, .Interval = milliseconds(10)},
                              .CaFile = {}, .CertFile = {}, .KeyFile = {}};
  c.CascadingClient.MaxCallRecvMsgSize = 1 << 20;
  c.CascadingClient.MaxCallSendMsgSize = 1 << 20;
  // Short enough to keep the tests quick, but it is also the deadline of a ping, so tests that
  // need an answer or a measured timeout set their own.
  c.PingClientInterval = milliseconds(50);
  c.DefaultLanguage = lang;
  return c;
}

class ServiceContextTest : public ::testing::Test {
 protected:
  // A missing language directory must not count as an error; the English and Chinese texts
  // expected below come out all the same.
  static void SetUpTestSuite() { ASSERT_FALSE(i18n::LoadCatalogue("no-such-languages-dir")); }
  void SetUp() override {
    // Successful pings are logged at debug level, so a higher level would leave the tests waiting
    // for lines that never come. The plain encoding gives the tab-separated form they match.
    logx::Setup({.level = logx::Level::kDebug,
                 .encoding = logx::Encoding::kPlain,
                 .service_name = "",
                 .time_format = ""});
  }
  void TearDown() override {
    logx::SetSink(nullptr);
    i18n::SetDefaultLocalizer("en");
  }

  // Runs the event loop until the ping loop has written `count` lines, then
  // stops the loop and runs on until it has ended, so no ping is left
  // pointing into the event loop. A ping already under way when the stop
  // comes still finishes and may add a line.
  std::vector<std::string> RunUntilLines(boost::asio::io_context& ioc, const ServiceContext& ctx,
                                         size_t count) {
    std::vector<std::string> lines;
    std::mutex mu;
    logx::SetSink([&](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
      // Equality, not "at least", so a line added by a last running ping does not ask for a second
      // stop. The call just posts to the loop's strand, so it does not block inside the sink.
      if (lines.size() == count) ctx.StopPing();
    });
    // Returns when no work is left, that is, once the ping coroutine has ended.
    ioc.run();
    // The sink refers to locals of this function and must be gone before they are.
    logx::SetSink(nullptr);
    return lines;
  }
};

TEST_F(ServiceContextTest, PingSuccessIsLoggedAtDebugLevel) {
  testing::FakeCascadingBackend backend;
  std::mutex mu;
  std::vector<std::string> messages;
  backend.SetHandler(
      [&](const auto&, const google::protobuf::Message& req, google::protobuf::Message* resp) {
        // The handler runs on a thread of the fake server while the test runs its own, so the
        // messages are guarded.
        std::lock_guard<std::mutex> lock(mu);
        messages.push_back(static_cast<const pb::PingRequest&>(req).message());
        static_cast<pb::PingResponse*>(resp)->set_message("pong");
        return grpc::Status::OK;
      });
  boost::asio::io_context ioc;
  // A ping's deadline is its period: a loaded machine can take longer than
  // the other tests' 50 ms to connect and answer, which fails the ping.
  config::Config c = TestConfig(backend.address(), "en");
  c.PingClientInterval = milliseconds(500);
  ServiceContext ctx = NewServiceContext(c, ioc.get_executor());

  std::vector<std::string> lines = RunUntilLines(ioc, ctx, 2);

  ASSERT_GE(lines.size(), 2u);
  for (const std::string& line : lines) {
    // Each ping is a trace of its own: its id ends the line.
    EXPECT_THAT(line, HasSubstr("debug\t[ServiceContext] do CascadingClient.Ping success, "
                                "resp:message: \"pong\"\ttrace="));
  }
  auto calls = backend.Calls();
  // One call for each line: a ping that was retried or not logged would break the match.
  ASSERT_EQ(calls.size(), lines.size());
  EXPECT_EQ(calls[0].method, "Ping");
  // The language is sent but empty, because a ping starts from a background context and not from a
  // user's request.
  EXPECT_EQ(calls[0].lang, std::optional<std::string>(""));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(messages[0], StartsWith("ping: "));
}

TEST_F(ServiceContextTest, PingFailureIsLoggedInTheDefaultLanguage) {
  struct Case {
    std::string lang;
    std::string friendly;
  };
  for (const Case& c : {Case{"en", "server internal error:"}, Case{"zh-CN", "服务内部错误:"}}) {
    SCOPED_TRACE(c.lang);
    boost::asio::io_context ioc;
    ServiceContext ctx =
        NewServiceContext(TestConfig(testing::DownAddress(), c.lang), ioc.get_executor());

    std::vector<std::string> lines = RunUntilLines(ioc, ctx, 1);

    ASSERT_GE(lines.size(), 1u);
    // With nobody answering, the err field reads Succeed although the call failed; the real cause
    // stands in the message, as the gRPC status Unavailable.
    EXPECT_THAT(lines[0],
                HasSubstr("error\t[ServiceContext] do CascadingClient.Ping failed, err:Succeed "
                          "msg:rpc error: code = Unavailable desc = "));
    EXPECT_THAT(lines[0],
                HasSubstr(" friendly_msg:" + c.friendly + "rpc error: code = Unavailable desc = "));
  }
}

TEST_F(ServiceContextTest, PingWithoutAnAnswerFailsAtItsDeadline) {
  testing::FakeCascadingBackend backend;
  // The answer takes 800 ms against a deadline of 100 ms. The first ping starts at about 100 ms
  // and fails at about 200 ms, so the 700 ms limit below can be kept only if the deadline ends the
  // call, not the late answer.
  backend.SetHandler([](const auto&, const google::protobuf::Message&, google::protobuf::Message*) {
    std::this_thread::sleep_for(milliseconds(800));
    return grpc::Status::OK;
  });
  boost::asio::io_context ioc;
  config::Config c = TestConfig(backend.address(), "en");
  c.PingClientInterval = milliseconds(100);
  ServiceContext ctx = NewServiceContext(c, ioc.get_executor());
  auto begin = std::chrono::steady_clock::now();

  std::vector<std::string> lines = RunUntilLines(ioc, ctx, 1);

  ASSERT_GE(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Ping failed"));
  EXPECT_THAT(lines[0], HasSubstr("DeadlineExceeded"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(700));
  // A long period does not stretch the deadline: it is capped.
  EXPECT_EQ(PingDeadline(std::chrono::hours(24)), kMaxPingTime);
}

TEST_F(ServiceContextTest, ClientThatCannotBeBuiltEndsTheProcess) {
  // This style runs the test program afresh for the child process instead of going on from a fork,
  // which matters when other threads, such as gRPC's, already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  config::Config c = TestConfig("127.0.0.1:1", "en");
  // With the insecure mode off the CA file is read, and the path below does not exist.
  c.CascadingClient.Client.Insecure = false;
  c.CascadingClient.Client.CaFile = "/nonexistent/ca.pem";
  // The cause comes first, on a line of its own.
  EXPECT_EXIT(
      {
        boost::asio::io_context ioc;
        NewServiceContext(c, ioc.get_executor());
      },
      ::testing::ExitedWithCode(1),
      "create grpc connection failed: CA file: open /nonexistent/ca.pem: no such file or "
      "directory\n.*new cascading grpc client failed");
}

TEST(PingScheduleTest, AtMostOneTickIsHeld) {
  using Clock = std::chrono::steady_clock;
  // The clock's epoch serves as zero; the schedule is plain arithmetic and reads no clock.
  const Clock::time_point t0;
  const auto period = seconds(10);
  struct Case {
    const char* name;
    Clock::time_point next;
    Clock::time_point ping_end;
    bool held;
    Clock::time_point want_next;
  };
  // For a ping that ends at 12 s, (12 - 10) / 10 is 0, plus 1 is one period, so the next tick is
  // at 20 s. Ending exactly at 10 s gives the same, since a tick due at that moment counts as
  // fallen.
  const Case cases[] = {
      {"ping ended before the next tick", t0 + seconds(10), t0 + seconds(3), false,
       t0 + seconds(10)},
      {"one tick fell during the ping", t0 + seconds(10), t0 + seconds(12), true, t0 + seconds(20)},
      {"ping ended on a tick", t0 + seconds(10), t0 + seconds(10), true, t0 + seconds(20)},
      {"three ticks fell: one held, two dropped", t0 + seconds(10), t0 + seconds(35), true,
       t0 + seconds(40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PingSchedule s = AfterPing(c.next, c.ping_end, period);
    EXPECT_EQ(s.held, c.held);
    EXPECT_EQ(s.next, c.want_next);
  }
}

TEST(PingMessageTest, LocalTimeWithZoneOffset) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned; after this `saved`
  // serves just to tell whether the variable was set.
  const std::string saved_tz = saved ? saved : "";
  // 2024-03-01T04:05:06Z
  const auto when = std::chrono::system_clock::from_time_t(1709265906);
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings count westward, so the signs are reversed: CST-8 is eight hours ahead of
  // UTC and 04:05:06 becomes 12:05:06, while NST+3:30 is behind it and gives 00:35:06.
  for (const Case& c : {Case{"UTC0", "ping: 2024-03-01T04:05:06Z"},
                        Case{"CST-8", "ping: 2024-03-01T12:05:06+08:00"},
                        Case{"NST+3:30", "ping: 2024-03-01T00:35:06-03:30"}}) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // Makes the C library take up the new zone before the time is formatted.
    tzset();
    EXPECT_EQ(PingMessage(when), c.want);
  }
  // An unset variable is removed again rather than set to an empty string, which the C library
  // would not treat the same way.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace qel::app::svc
