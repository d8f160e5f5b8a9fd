/*
 * Checks the chain from the outside: which units a configuration yields, in what order their
 * phases run, and how a few real units behave inside it. The order tests build a chain by hand
 * from small units that append to a shared log, then compare the whole log, so a missing, extra or
 * misplaced phase fails. The other tests put real units before a terminal with a preset outcome
 * and look at the response, the call's flags and what the terminal saw.
 */
#include "framework/rest/middleware/chain.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/metrics/metrics.h"
#include "framework/rest/middleware/gunzip.h"
#include "framework/rest/middleware/recover.h"
#include "framework/rest/middleware/shedding.h"
#include "framework/rest/middleware/timeout.h"
#include "framework/rest/testing/chain.h"
#include "framework/rest/testing/gzip.h"

namespace qel::rest {
namespace {

namespace asio = boost::asio;
using Log = std::vector<std::string>;
using test::RunRouted;

TEST(ChainTest, TheTableIsTheDocumentedOrderAndSettingsSwitchUnitsOff) {
  std::vector<std::string_view> table;
  for (const UnitRow& row : Units()) table.push_back(row.name);
  EXPECT_EQ(table, (std::vector<std::string_view>{
                       "MaxBytes", "Trace", "Log", "Verbose", "Prometheus", "Metrics", "Cors",
                       "Timeout", "MaxConns", "Breaker", "Shedding", "Recover", "Signature", "ETag",
                       "Compression", "Gunzip"}));

  Counters counters;
  metrics::RouteMetrics unmatched{"ANY", "unmatched"};
  // A fixed clock keeps time out of the test; the chain is built here but runs no request.
  Shedder shedder(900, [] { return int64_t{0}; });
  RestConf conf;
  conf.Verbose = true;
  // A key to check signatures with switches Signature on (the start checks
  // the file; the unit is made without it).
  conf.Signature.PrivateKeys = {{"00", "/nonexistent.pem"}};
  conf.Cors.Enabled = true;
  // The parts hold plain pointers, so the counters, figures and shedder are declared before them
  // and outlive the chains built below.
  ChainParts parts{.counters = &counters, .unmatched = &unmatched, .shedder = &shedder};
  EXPECT_EQ(Chain(conf, parts).names(), table);
  // An operators' endpoint takes none of the API's own units, whatever the
  // settings say.
  ChainParts endpoint = parts;
  // Signature and Cors drop out here as well as the counting and guarding units, since their rows
  // are marked api_only too, though both are still switched on in the settings.
  endpoint.endpoint = true;
  EXPECT_EQ(Chain(conf, endpoint).names(),
            (std::vector<std::string_view>{"MaxBytes", "Trace", "Log", "Verbose", "Recover", "ETag",
                                           "Compression", "Gunzip"}));

  conf.Verbose = false;
  conf.Middlewares.Gunzip = false;
  // A zero limit removes Timeout even though its own switch is untouched, which covers the second
  // half of that row's condition.
  conf.Timeout = 0;
  conf.Compression.Enabled = false;
  conf.ETag.Enabled = false;
  conf.Cors.Enabled = false;
  // Shedding has no switch in the settings that the table reads; a null shedder is what turns it
  // off. Signature stays in the list below because its key is still configured.
  parts.shedder = nullptr;
  EXPECT_EQ(Chain(conf, parts).names(),
            (std::vector<std::string_view>{"MaxBytes", "Trace", "Log", "Prometheus", "Metrics",
                                           "MaxConns", "Breaker", "Recover", "Signature"}));
}

// Writes each phase it sees to a shared log; refuses when told to.
class Recorder final : public Middleware {
 public:
  Recorder(std::string name, Log& log, bool refuse = false)
      : Middleware(kEnter | kLeave | kWritten),
        name_(std::move(name)),
        log_(log),
        refuse_(refuse) {}
  bool Enter(Call& call) override {
    log_.push_back(name_ + ".enter");
    // The body carries the unit's name, so a test can tell which unit answered.
    if (refuse_) call.response = Plain(http::status::service_unavailable, 11, name_);
    return !refuse_;
  }
  void Leave(Call&) override { log_.push_back(name_ + ".leave"); }
  void Written(Call&) override { log_.push_back(name_ + ".written"); }

 private:
  std::string name_;
  Log& log_;
  bool refuse_;
};

// Works around the rest of the requests it wraps, as Gunzip does.
class Around final : public Middleware {
 public:
  explicit Around(Log& log, bool wraps = true) : Middleware(kAround), log_(log), wraps_(wraps) {}
  // With false the chain must step over this unit without calling Handle, so neither of its log
  // lines may appear.
  bool Wraps(const Call&) const override { return wraps_; }
  asio::awaitable<void> Handle(Call& call, Next next) override {
    log_.push_back("around.before");
    co_await next(call);
    log_.push_back("around.after");
  }

 private:
  Log& log_;
  bool wraps_;
};

// A terminal that logs its call, keeps the body it was given and reports the outcome chosen by the
// test.
class Handler final : public Terminal {
 public:
  Handler(Log& log, Call::Outcome outcome) : log_(log), outcome_(outcome) {}
  asio::awaitable<void> Run(Call& call) override {
    log_.push_back("handler");
    // Some tests run a call without a request, so the pointer is checked first.
    if (call.request != nullptr) body = call.request->body();
    call.outcome = outcome_;
    // A failed handler leaves the flag set, so the Recover case, which expects it false, shows
    // that a unit cleared it again.
    call.drop = outcome_ == Call::Outcome::kFailed;
    co_return;
  }
  std::string body;

 private:
  Log& log_;
  Call::Outcome outcome_;
};

TEST(ChainTest, UnitsRunInOrderAroundTheHandlerAndARefusalEndsThePass) {
  struct Case {
    bool refuse;
    bool wraps;
  };
  // A refusal behind a wrapping unit, a plain pass, and a pass in which the wrapping unit
  // declines. The refusing unit is the last one, so every other Enter has already run.
  for (const Case c : {Case{false, true}, Case{true, true}, Case{false, false}}) {
    const bool refuse = c.refuse;
    SCOPED_TRACE(std::string(refuse ? "c refuses" : "all pass") +
                 (c.wraps ? "" : ", around passes the request by"));
    Log log;
    std::vector<Chain::Placed> units;
    units.push_back({"every", false, std::make_unique<Recorder>("every", log)});
    units.push_back({"a", true, std::make_unique<Recorder>("a", log)});
    units.push_back({"around", true, std::make_unique<Around>(log, c.wraps)});
    units.push_back({"b", true, std::make_unique<Recorder>("b", log)});
    units.push_back({"c", true, std::make_unique<Recorder>("c", log, refuse)});
    Chain chain(std::move(units));
    Call call;
    ASSERT_TRUE(chain.EnterEvery(call));
    Handler handler(log, Call::Outcome::kAnswered);
    RunRouted(chain, call, handler);
    // Called after a refusal as well: units before the router passed their own Enter, so they are
    // owed their Leave whatever happened behind them.
    chain.LeaveEvery(call);
    chain.Written(call);
    if (refuse) {
      // No routed unit's Leave for a request one of them answered, as if
      // the handler never was; those before the router see every answer.
      EXPECT_EQ(
          log, (Log{"every.enter", "a.enter", "around.before", "b.enter", "c.enter", "around.after",
                    "every.leave", "c.written", "b.written", "a.written", "every.written"}));
      EXPECT_EQ(call.response.body(), "c");
    } else if (!c.wraps) {
      // The units after it still run, in the same order; it sees nothing.
      EXPECT_EQ(log, (Log{"every.enter", "a.enter", "b.enter", "c.enter", "handler", "c.leave",
                          "b.leave", "a.leave", "every.leave", "c.written", "b.written",
                          "a.written", "every.written"}));
    } else {
      // b and c leave before around.after because they belong to the inner run, which ends before
      // around's await returns; a belongs to the outer run and leaves last of the routed units.
      EXPECT_EQ(log, (Log{"every.enter", "a.enter", "around.before", "b.enter", "c.enter",
                          "handler", "c.leave", "b.leave", "around.after", "a.leave", "every.leave",
                          "c.written", "b.written", "a.written", "every.written"}));
    }
  }
}

TEST(ChainTest, TimeoutAndRecoverAnswerForTheHandler) {
  struct Case {
    Call::Outcome outcome;
    unsigned status;
    std::string body;
    bool drop;
  };
  const Case cases[] = {
      {Call::Outcome::kTimedOut, 503, "503 request timeout\n", false},
      {Call::Outcome::kFailed, 500, "500 internal server error\n", false},
  };
  for (const Case& c : cases) {
    std::vector<Chain::Placed> units;
    // The handler returns at once and merely reports a timeout, so the 50 ms never have to pass;
    // the answer follows from the outcome.
    units.push_back(
        {"Timeout", true, std::make_unique<TimeoutMiddleware>(std::chrono::milliseconds(50))});
    units.push_back({"Recover", true, std::make_unique<RecoverMiddleware>()});
    Chain chain(std::move(units));
    Log log;
    Handler handler(log, c.outcome);
    Call call;
    RunRouted(chain, call, handler);
    EXPECT_EQ(call.response.result_int(), c.status);
    EXPECT_EQ(call.response.body(), c.body);
    EXPECT_EQ(call.drop, c.drop);
    // Set in both cases, as Timeout puts a deadline on a request however it ends.
    ASSERT_TRUE(call.ctx.deadline());
  }
}

TEST(ChainTest, GunzipDecodesSmallAndLargeBodiesBeforeTheHandlerAndRefusesBadOnes) {
  // Random bytes do not compress: the large body stays large as sent.
  std::string large(4 * kGunzipOffLoopBytes, '\0');
  // The fixed seed gives the same bytes on each run.
  std::mt19937 rng(7);
  for (char& ch : large) ch = static_cast<char>(rng());
  const std::string large_gzip = test::Gzip(large);
  // Guards the premise of the large cases: if the compressed body fell below the threshold, they
  // would no longer exercise large input.
  ASSERT_GE(large_gzip.size(), kGunzipOffLoopBytes);
  std::string broken_large = large_gzip;
  // XOR with a nonzero value is sure to change the byte, and the middle of the stream lies well
  // past the gzip header, so the damage is met while decoding.
  broken_large[broken_large.size() / 2] ^= 0x55;

  struct Case {
    std::string name;
    std::string body;
    uint64_t limit;
    unsigned status;
    std::string seen;
  };
  // The limit counts decoded bytes: one below the size of `large` is enough for 413. The handler
  // sets no status, so 200 is the one a response starts with.
  const Case cases[] = {
      {"small", test::Gzip("hello"), 1 << 20, 200, "hello"},
      {"large", large_gzip, 1 << 20, 200, large},
      {"large over the limit", large_gzip, large.size() - 1, 413, ""},
      {"large and broken", broken_large, 1 << 20, 400, ""},
      {"small and broken", "not gzip", 1 << 20, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Chain::Placed> units;
    units.push_back({"Gunzip", true, std::make_unique<GunzipMiddleware>(c.limit)});
    Chain chain(std::move(units));
    Log log;
    Handler handler(log, Call::Outcome::kAnswered);
    HttpRequest req{http::verb::post, "/up", 11};
    req.set(http::field::content_encoding, "gzip");
    req.body() = c.body;
    Call call;
    call.request = &req;
    RunRouted(chain, call, handler);
    EXPECT_EQ(call.response.result_int(), c.status);
    EXPECT_EQ(handler.body, c.seen);
    // A refused body must not reach the handler, so its log stays empty.
    EXPECT_EQ(log.size(), c.status == 200 ? 1u : 0u);
    // The handler gets decoded bytes, so the header that called them gzip must be gone; looking up
    // an absent field gives an empty string.
    if (c.status == 200) {
      EXPECT_EQ(req[http::field::content_encoding], "");
    }
  }
}

}  // namespace
}  // namespace qel::rest
