#include "framework/utils/grpc/client_grpc/client_grpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/tovra/svc/cascading/cascading.grpc.pb.h"
#include "framework/log/process_log.h"
#include "framework/logx/logx.h"
#include "framework/utils/grpc/client_grpc/testing/run_to_end.h"
#include "pkg/client/cascading/testing/fake_cascading_backend.h"

namespace qel::client_grpc {
namespace {

namespace asio = boost::asio;
using qel::testing::RunToEnd;
namespace pb = ::tovra::qel::cascading;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr char kGetCurrentNode[] = "/tovra.qel.cascading.CascadingModule/GetCurrentNode";

// Collects the process logger's lines, without their date prefix.
class ProcessLogCapture {
 public:
  ProcessLogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      raw_.emplace_back(line);
    });
  }
  ~ProcessLogCapture() { log::SetSink(nullptr); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : raw_) {
      // "2006/01/02 15:04:05 " is 20 bytes; the newline goes too.
      out.push_back(line.substr(20, line.size() - 21));
    }
    return out;
  }
  std::vector<std::string> Raw() const {
    std::lock_guard<std::mutex> lock(mu_);
    return raw_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> raw_;
};

std::shared_ptr<ClientConn> MustDial(const std::string& target, int64_t retries,
                                     std::chrono::nanoseconds interval, size_t lanes = 0) {
  Config config{.Name = "cascading",
                .Target = target,
                .Insecure = true,
                .Retry = {.Retries = retries, .Interval = interval},
                .CaFile = {}, .CertFile = {}, .KeyFile = {}};
  errors::Result<std::shared_ptr<ClientConn>> conn = Dial(config, {}, lanes);
  EXPECT_TRUE(conn.ok()) << conn.error.Text();
  return conn.value;
}

asio::awaitable<errors::Result<pb::GetCurrentNodeResponse>> GetCurrentNodeOn(const ClientConn& conn,
                                                                             Context ctx) {
  auto stub =
      std::shared_ptr<pb::CascadingModule::Stub>(pb::CascadingModule::NewStub(conn.channel()));
  pb::GetCurrentNodeRequest req;
  req.set_details_required(true);
  auto start = [stub](grpc::ClientContext* c, const pb::GetCurrentNodeRequest& q,
                      grpc::CompletionQueue* cq) {
    return stub->PrepareAsyncGetCurrentNode(c, q, cq);
  };
  co_return co_await conn.Invoke<pb::GetCurrentNodeResponse>(std::move(ctx), kGetCurrentNode, req,
                                                             std::move(start));
}

asio::awaitable<errors::Result<pb::GetCurrentNodeResponse>> GetCurrentNode(
    std::shared_ptr<ClientConn> conn, Context ctx) {
  co_return co_await GetCurrentNodeOn(*conn, std::move(ctx));
}

// The two ways a call's coroutine runs: on an event loop, whose own queue
// takes the call's answer on the thread that sent it (the server's way), or
// on a plain Asio loop, whose calls complete on the connection's queue and
// its poller thread.
enum class Runner { kEventLoop, kPlainLoop };

class ClientConnOnTest : public ::testing::TestWithParam<Runner> {
 protected:
  asio::any_io_executor Executor() {
    if (GetParam() == Runner::kEventLoop) return event_loop_.get_executor();
    return plain_.get_executor();
  }
  // Runs `task`, and whatever else was spawned on Executor(), to the end.
  template <class T>
  T Run(asio::awaitable<T> task) {
    if (GetParam() == Runner::kEventLoop) {
      event_loop_.io().restart();
      return RunToEnd(event_loop_, std::move(task));
    }
    plain_.restart();
    return RunToEnd(plain_, std::move(task));
  }

 private:
  loop::EventLoop event_loop_;
  asio::io_context plain_;
};

INSTANTIATE_TEST_SUITE_P(Runners, ClientConnOnTest,
                         ::testing::Values(Runner::kEventLoop, Runner::kPlainLoop),
                         [](const ::testing::TestParamInfo<Runner>& info) {
                           return info.param == Runner::kEventLoop ? "EventLoop" : "PlainLoop";
                         });

TEST(ClientConnTest, SendsTheContextLanguageAsLangMetadata) {
  testing::FakeCascadingBackend backend;
  backend.SetHandler([](const auto&, const auto&, google::protobuf::Message* resp) {
    static_cast<pb::GetCurrentNodeResponse*>(resp)->set_node_id("n1");
    return grpc::Status::OK;
  });
  auto conn = MustDial(backend.address(), 3, std::chrono::milliseconds(10));

  struct Case {
    const char* name;
    Context ctx;
    std::string want_lang;
  };
  const Case cases[] = {
      {"plain context sends empty", Context::Background(), ""},
      {"carried language", Context::Background().WithLanguage("zh-CN"), "zh-CN"},
      // Bytes gRPC refuses in metadata would abort the process; they are dropped.
      {"unsendable bytes dropped",
       Context::Background().WithLanguage("zh-\xff\x01"
                                          "CN"),
       "zh-CN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = backend.Calls().size();
    auto result = RunToEnd(GetCurrentNode(conn, c.ctx));
    ASSERT_TRUE(result.ok()) << result.error.Text();
    EXPECT_EQ(result.value.node_id(), "n1");
    auto calls = backend.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    ASSERT_TRUE(calls.back().lang.has_value());
    EXPECT_EQ(*calls.back().lang, c.want_lang);
  }
}

TEST(ClientConnTest, ErrorStatusFromReachableBackendIsNotRetried) {
  testing::FakeCascadingBackend backend;
  backend.SetHandler([](const auto&, const auto&, auto*) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "node missing");
  });
  auto conn = MustDial(backend.address(), 3, std::chrono::milliseconds(10));
  ProcessLogCapture log;

  auto result = RunToEnd(GetCurrentNode(conn, Context::Background()));

  EXPECT_EQ(result.error.Text(), "rpc error: code = NotFound desc = node missing");
  ASSERT_NE(result.error.As<GrpcStatusError>(), nullptr);
  EXPECT_EQ(result.error.As<GrpcStatusError>()->status().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(backend.Calls().size(), 1u);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ClientConnTest, DownBackendIsRetriedWithWarningPauseAndInfoLines) {
  const std::string target = testing::DownAddress();
  const std::string attrs = "target=" + target + " method=" + kGetCurrentNode + " language=\"\"";
  const std::string warn = "WARN the grpc invoke failure because transport failure " + attrs +
                           " error=\"rpc error: code = Unavailable desc = ";
  const std::string info = "INFO retry invoke the grpc server ... " + attrs + " retry=";

  struct Case {
    int64_t retries;
    int want_attempts;
  };
  for (const Case& c : {Case{3, 3}, Case{0, 1}, Case{-2, 1}}) {
    SCOPED_TRACE(c.retries);
    auto conn = MustDial(target, c.retries, std::chrono::milliseconds(20));
    ProcessLogCapture log;

    auto result = RunToEnd(GetCurrentNode(conn, Context::Background()));

    EXPECT_THAT(result.error.Text(), StartsWith("rpc error: code = Unavailable desc = "));
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u * c.want_attempts);
    for (int i = 0; i < c.want_attempts; ++i) {
      EXPECT_THAT(lines[2 * i], StartsWith(warn));
      EXPECT_EQ(lines[2 * i + 1], info + std::to_string(i));
    }
    EXPECT_THAT(log.Raw()[0],
                MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} WARN .*\n"));
  }
}

TEST(ClientConnTest, DeadlineCutsThePauseShort) {
  auto conn = MustDial(testing::DownAddress(), 3, std::chrono::seconds(30));
  ProcessLogCapture log;
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(300));

  auto start = std::chrono::steady_clock::now();
  auto result = RunToEnd(GetCurrentNode(conn, ctx));
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_THAT(result.error.Text(), StartsWith("rpc error: code = Unavailable"));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("WARN the grpc invoke failure because transport failure"));
  EXPECT_EQ(lines[1], "ERROR context is done, retry is terminated");
}

// The Log block's level governs the client's lines too: their texts stay,
// the ones below the level go.
TEST(ClientConnTest, RetryLinesFollowTheLogLevel) {
  const std::string warn = "WARN the grpc invoke failure because transport failure";
  const std::string info = "INFO retry invoke the grpc server ...";
  const std::string done = "ERROR context is done, retry is terminated";
  struct Case {
    logx::Level level;
    std::vector<std::string> want;  // line beginnings
  };
  for (const Case& c : {Case{logx::Level::kDebug, {warn, info, warn, info, warn, done}},
                        Case{logx::Level::kInfo, {warn, info, warn, info, warn, done}},
                        Case{logx::Level::kError, {done}}, Case{logx::Level::kSevere, {}}}) {
    SCOPED_TRACE(static_cast<int>(c.level));
    auto retried = MustDial(testing::DownAddress(), 2, std::chrono::milliseconds(20));
    auto cut = MustDial(testing::DownAddress(), 3, std::chrono::seconds(30));
    logx::Options options;
    options.level = c.level;
    logx::Setup(options);
    ProcessLogCapture log;

    // Two attempts with a pause, then one cut short by the deadline.
    EXPECT_FALSE(RunToEnd(GetCurrentNode(retried, Context::Background())).ok());
    EXPECT_FALSE(RunToEnd(GetCurrentNode(cut, Context::Background().WithTimeout(
                                                  std::chrono::milliseconds(300))))
                     .ok());

    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), c.want.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith(c.want[i]));
  }
  logx::Setup({});
}

TEST(ClientConnTest, CallCarriesTheContextDeadline) {
  testing::FakeCascadingBackend backend;
  backend.SetHandler([](const auto&, const auto&, auto*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return grpc::Status::OK;
  });
  auto conn = MustDial(backend.address(), 3, std::chrono::milliseconds(10));
  ProcessLogCapture log;

  auto result = RunToEnd(
      GetCurrentNode(conn, Context::Background().WithTimeout(std::chrono::milliseconds(100))));

  EXPECT_EQ(result.error.Text(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_TRUE(log.Lines().empty());
}

// A backend that never answers: the caller's cancellation or deadline ends
// the call in flight, and the backend sees it cancelled.
TEST_P(ClientConnOnTest, CancellationAndDeadlineEndTheCallInFlight) {
  testing::FakeCascadingBackend backend;
  backend.HoldCalls("GetCurrentNode");
  auto conn = MustDial(backend.address(), 3, std::chrono::milliseconds(10));

  struct Case {
    const char* name;
    Context ctx;
    bool cancel;
    std::string want;
  };
  const Case cases[] = {
      {"cancelled by the caller", Context::Background().WithCancel(), true,
       "rpc error: code = Canceled desc = CANCELLED"},
      {"deadline passes", Context::Background().WithTimeout(std::chrono::milliseconds(200)), false,
       "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"},
  };
  int cancelled_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessLogCapture log;
    if (c.cancel) {
      asio::co_spawn(
          Executor(),
          [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(150));
            co_await timer.async_wait(asio::use_awaitable);
            c.ctx.Cancel();
          },
          asio::detached);
    }
    auto start = std::chrono::steady_clock::now();
    auto result = Run(GetCurrentNode(conn, c.ctx));
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result.error.Text(), c.want);
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // Cancelled in flight: never retried, nothing logged.
    EXPECT_TRUE(log.Lines().empty());
    for (int i = 0; i < 400 && backend.CancelledCalls() == cancelled_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(backend.CancelledCalls(), cancelled_before + 1);
    cancelled_before = backend.CancelledCalls();
  }
}

// A cancellation during the pause between attempts ends the wait at once.
TEST_P(ClientConnOnTest, CancellationCutsThePauseShort) {
  auto conn = MustDial(testing::DownAddress(), 3, std::chrono::seconds(30));
  ProcessLogCapture log;
  Context ctx = Context::Background().WithCancel();
  asio::co_spawn(
      Executor(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(300));
        co_await timer.async_wait(asio::use_awaitable);
        ctx.Cancel();
      },
      asio::detached);

  auto start = std::chrono::steady_clock::now();
  auto result = Run(GetCurrentNode(conn, ctx));

  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "ERROR context is done, retry is terminated");
}

TEST(ClientConnTest, CancelledContextMakesNoCall) {
  testing::FakeCascadingBackend backend;
  auto conn = MustDial(backend.address(), 3, std::chrono::milliseconds(10));
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();

  auto result = RunToEnd(GetCurrentNode(conn, ctx));

  EXPECT_EQ(result.error.Text(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_TRUE(backend.Calls().empty());
}

// The event loop keeps running other work while a call is out.
TEST_P(ClientConnOnTest, PendingCallDoesNotHoldTheEventLoop) {
  testing::FakeCascadingBackend backend;
  backend.SetHandler([](const auto&, const auto&, auto*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return grpc::Status::OK;
  });
  auto conn = MustDial(backend.address(), 1, std::chrono::milliseconds(10));
  bool call_done = false;
  std::optional<bool> call_done_when_timer_fired;
  asio::co_spawn(
      Executor(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        call_done_when_timer_fired = call_done;
      },
      asio::detached);

  auto result = Run([&]() -> asio::awaitable<errors::Result<pb::GetCurrentNodeResponse>> {
    auto r = co_await GetCurrentNode(conn, Context::Background());
    call_done = true;
    co_return r;
  }());

  EXPECT_TRUE(result.ok());
  EXPECT_EQ(call_done_when_timer_fired, std::optional<bool>(false));
}

// Closing the connection cancels what is still out, so a backend that never
// answers cannot hold up a stop.
TEST(ClientConnTest, ClosingCancelsCallsInFlight) {
  testing::FakeCascadingBackend backend;
  backend.HoldCalls("GetCurrentNode");
  auto conn = MustDial(backend.address(), 1, std::chrono::milliseconds(10));
  asio::io_context ioc;
  // As in the server, the coroutines do not own the connection. The calls
  // are never answered: only closing ends them.
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(ioc, GetCurrentNodeOn(*conn, Context::Background()), asio::detached);
  }
  for (int i = 0; i < 400 && backend.Calls().size() < 3; ++i) {
    ioc.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(backend.Calls().size(), 3u);

  // The event loop has stopped with the calls out, the way a server stops.
  auto started = std::chrono::steady_clock::now();
  conn.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  for (int i = 0; i < 400 && backend.CancelledCalls() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(backend.CancelledCalls(), 3);
}

// The process's threads by name.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Two event loops on two threads call through one connection at once, as
// the server's loops do: every answer comes back on the thread that sent its
// call, though one thread may read the connection for both, and no poller
// thread is started.
TEST(ClientConnTest, EventLoopsTakeTheirOwnAnswers) {
  testing::FakeCascadingBackend backend;
  backend.SetHandler([](const auto&, const auto&, google::protobuf::Message* resp) {
    static_cast<pb::GetCurrentNodeResponse*>(resp)->set_node_id("n1");
    return grpc::Status::OK;
  });
  auto conn = MustDial(backend.address(), 1, std::chrono::milliseconds(10));
  constexpr int kCalls = 200;
  struct Tally {
    int started = 0;
    int ok = 0;
    int resumed_elsewhere = 0;
  };
  // Each loop keeps 8 calls out at a time until it has made kCalls.
  auto call_on = [&](loop::EventLoop& loop, Tally& tally) {
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(
          loop.get_executor(),
          [&]() -> asio::awaitable<void> {
            while (tally.started < kCalls) {
              ++tally.started;
              const std::thread::id sent_on = std::this_thread::get_id();
              auto result = co_await GetCurrentNodeOn(*conn, Context::Background());
              if (result.ok() && result.value.node_id() == "n1") ++tally.ok;
              if (std::this_thread::get_id() != sent_on) ++tally.resumed_elsewhere;
            }
          },
          asio::detached);
    }
    loop.Run();
  };
  Tally tallies[2];
  std::thread other([&] {
    loop::EventLoop loop;
    call_on(loop, tallies[1]);
  });
  loop::EventLoop loop;
  call_on(loop, tallies[0]);
  const std::vector<std::string> names = ThreadNames();
  other.join();

  for (const Tally& tally : tallies) {
    EXPECT_EQ(tally.ok, kCalls);
    EXPECT_EQ(tally.resumed_elsewhere, 0);
  }
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("grpc-poller")));
}

// Each loop calls through a lane of its own: its own channel and backend
// connection, the same for all its calls.
TEST(ClientConnTest, EachEventLoopCallsThroughItsOwnConnection) {
  testing::FakeCascadingBackend backend;
  backend.SetHandler([](const auto&, const auto&, google::protobuf::Message*) {
    return grpc::Status::OK;
  });
  std::shared_ptr<ClientConn> conn =
      MustDial(backend.address(), 1, std::chrono::milliseconds(10), /*lanes=*/2);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(conn->lanes(), 2u);
  constexpr int kCalls = 20;
  // Two loops made one after the other take the two lanes.
  loop::EventLoop loops[2];
  EXPECT_NE(conn->LaneOf(loops[0]), conn->LaneOf(loops[1]));
  auto calls_on = [&](loop::EventLoop& loop) {
    asio::co_spawn(
        loop.get_executor(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kCalls; ++i) {
            auto result = co_await GetCurrentNodeOn(*conn, Context::Background());
            EXPECT_TRUE(result.ok()) << result.error.Text();
          }
        },
        asio::detached);
    loop.Run();
  };
  calls_on(loops[0]);
  const size_t first = backend.Calls().size();
  calls_on(loops[1]);
  const std::vector<testing::FakeCascadingBackend::Call> calls = backend.Calls();
  ASSERT_EQ(calls.size(), 2u * kCalls);
  ASSERT_EQ(first, static_cast<size_t>(kCalls));
  std::set<std::string> peers[2];
  for (size_t i = 0; i < calls.size(); ++i) peers[i < first ? 0 : 1].insert(calls[i].peer);
  EXPECT_EQ(peers[0].size(), 1u);
  EXPECT_EQ(peers[1].size(), 1u);
  EXPECT_NE(*peers[0].begin(), *peers[1].begin());
}

// A loop stopped with calls out (a server past its shutdown bound) cancels
// them and takes each back before Run returns; the coroutines awaiting them
// are not resumed on the stopped loop.
TEST(ClientConnTest, StoppedEventLoopCancelsItsCallsInFlight) {
  testing::FakeCascadingBackend backend;
  backend.HoldCalls("GetCurrentNode");
  auto conn = MustDial(backend.address(), 1, std::chrono::milliseconds(10));
  loop::EventLoop loop;
  auto keep = asio::make_work_guard(loop.io());
  int resumed = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        loop.get_executor(),
        [&]() -> asio::awaitable<void> {
          co_await GetCurrentNodeOn(*conn, Context::Background());
          ++resumed;
        },
        asio::detached);
  }
  std::thread runner([&] { loop.Run(); });
  for (int i = 0; i < 400 && backend.Calls().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(backend.Calls().size(), 3u);

  auto stopped = std::chrono::steady_clock::now();
  loop.Stop();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
  for (int i = 0; i < 400 && backend.CancelledCalls() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(backend.CancelledCalls(), 3);
  EXPECT_EQ(resumed, 0);
}

// A backend that goes away and comes back is connected to again while the
// loop has nothing else to do, with no call to drive it: after a failed call
// the loop watches the channel until it is ready (bench/soak.sh shows why:
// under load, without the watch, a returned backend stayed unused for about
// ten seconds). The watch also ends, and the loop stops, once it is.
TEST(ClientConnTest, EventLoopReconnectsToABackendThatReturns) {
  auto backend = std::make_unique<testing::FakeCascadingBackend>();
  const std::string target = backend->address();
  Config config{.Name = "cascading",
                .Target = target,
                .Insecure = true,
                .Retry = {.Retries = 1, .Interval = std::chrono::milliseconds(10)},
                .CaFile = {}, .CertFile = {}, .KeyFile = {}};
  errors::Result<std::shared_ptr<ClientConn>> conn = Dial(
      config, {WithReconnectBackoff(std::chrono::milliseconds(50), std::chrono::milliseconds(100))});
  ASSERT_TRUE(conn.ok());
  ProcessLogCapture log;
  loop::EventLoop loop;
  auto keep = asio::make_work_guard(loop.io());
  std::thread runner([&] { loop.Run(); });
  auto call = [&] {
    std::promise<std::string> done;
    asio::co_spawn(
        loop.get_executor(),
        [&]() -> asio::awaitable<void> {
          auto result = co_await GetCurrentNodeOn(*conn.value, Context::Background());
          done.set_value(result.error.Text());
        },
        asio::detached);
    return done.get_future().get();
  };
  EXPECT_EQ(call(), "");
  backend.reset();
  EXPECT_THAT(call(), StartsWith("rpc error: code = Unavailable"));

  backend = std::make_unique<testing::FakeCascadingBackend>(target);
  // No call is made meanwhile.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready = conn.value->channel(conn.value->LaneOf(loop))->GetState(false) == GRPC_CHANNEL_READY;
  }
  EXPECT_TRUE(ready);
  EXPECT_EQ(call(), "");
  loop.Stop();
  runner.join();
}

}  // namespace
}  // namespace qel::client_grpc
