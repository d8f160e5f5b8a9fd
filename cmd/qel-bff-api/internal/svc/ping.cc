/*
 * Keeps calling the backend's Ping at a fixed period and logs how each call went. PingTask::Start
 * spawns PingLoop on a strand; the loop waits for a tick, awaits PingOnce and asks AfterPing where
 * the schedule stands, so two pings never overlap. Ending it goes through a cancellation signal
 * emitted on that same strand: it breaks a wait for a tick, while a stop during a ping is noticed
 * once the ping returns. A failed ping is logged and the loop goes on.
 */
#include "cmd/qel-bff-api/internal/svc/ping.h"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <ctime>

#include "framework/logx/logx.h"
#include "framework/text/local_time.h"
#include "framework/trace/tracer.h"
#include "framework/utils/grpc/client_grpc/enum_name.h"

namespace qel::app::svc {
namespace asio = boost::asio;
namespace pb = ::tovra::qel::cascading;
using Clock = std::chrono::steady_clock;

std::string PingMessage(std::chrono::system_clock::time_point now) {
  return "ping: " +
         text::Rfc3339Local(std::chrono::system_clock::to_time_t(now), text::UtcStyle::kZ);
}

// A period of 100 ms gives a deadline of 100 ms, one of 24 hours gives 5 s.
std::chrono::nanoseconds PingDeadline(std::chrono::nanoseconds period) {
  return std::min(period, std::chrono::nanoseconds(kMaxPingTime));
}

PingSchedule AfterPing(Clock::time_point next, Clock::time_point now,
                       std::chrono::nanoseconds period) {
  // A tick due exactly at `now` counts as fallen. With a period of 10 s, a tick due at 10 s and a
  // ping that ended at 35 s, the division gives 25 / 10 = 2, so the next tick is 10 + 10 * 3 = 40
  // s; the tick at 10 s is held, those at 20 s and 30 s are dropped.
  if (next > now) return {false, next};
  return {true, next + period * ((now - next) / period + 1)};
}

namespace {

// Taking references is sound because the loop awaits this call and its own frame holds both
// objects.
asio::awaitable<void> PingOnce(const cascading::CascadingModuleClient& client,
                               const CascadingErrorParser& parser,
                               std::chrono::nanoseconds period) {
  // Each ping is a trace of its own, its call the root span.
  const Context ctx = trace::StartRoot(Context::Background().WithTimeout(PingDeadline(period)));
  const logx::Logger logger(ctx);
  pb::PingRequest req;
  req.set_message(PingMessage(std::chrono::system_clock::now()));
  errors::Result<pb::PingResponse> result = co_await client.Ping(ctx, std::move(req));
  if (!result.ok()) {
    auto parsed = parser.Parse(ctx, result.error);
    logger.Errorf("[ServiceContext] do CascadingClient.Ping failed, err:{} msg:{} friendly_msg:{}",
                  client_grpc::EnumName(parsed->SubErrorCode()), parsed->Error(),
                  parsed->LocalizedText());
    co_return;
  }
  logger.Debugf("[ServiceContext] do CascadingClient.Ping success, resp:{}",
                result.value.ShortDebugString());
}

}  // namespace

// The client and parser come by value: the coroutine outlives the call that started it, so its
// frame must own them.
asio::awaitable<void> PingLoop(cascading::CascadingModuleClient client, CascadingErrorParser parser,
                               std::chrono::nanoseconds period) {
  // The tick arithmetic divides by the period; the loader refuses anything
  // but a positive one, this keeps a zero from ever reaching it.
  period = std::max(period, std::chrono::nanoseconds(std::chrono::milliseconds(1)));
  // A stop is read between pings, never thrown into one.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point next = Clock::now() + period;
  bool held = false;
  for (;;) {
    if (!held) {
      timer.expires_at(next);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The stop cancels the wait, which arrives here as an error code.
      if (ec) co_return;
      // Counted from the tick and not from the clock, so late wake-ups do not add up to a drift.
      next += period;
    }
    co_await PingOnce(client, parser, period);
    // A stop that came during the ping stays recorded in the cancellation state; without this
    // check a held tick would start one more ping.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    // When a tick is held the wait and the step by one period are skipped, since AfterPing has
    // already moved `next` past it.
    PingSchedule schedule = AfterPing(next, Clock::now(), period);
    held = schedule.held;
    next = schedule.next;
  }
}

std::shared_ptr<PingTask> PingTask::Start(const asio::any_io_executor& executor,
                                          cascading::CascadingModuleClient client,
                                          CascadingErrorParser parser,
                                          std::chrono::nanoseconds period) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<PingTask> task(new PingTask(asio::make_strand(executor)));
  // The completion handler keeps the task, and so the signal, alive for as
  // long as the loop runs.
  asio::co_spawn(task->strand_, PingLoop(std::move(client), std::move(parser), period),
                 asio::bind_cancellation_slot(task->stop_.slot(),
                                              [task](std::exception_ptr) { task->done_ = true; }));
  return task;
}

// The loop ends on its own strand, so the caller polls the atomic flag every 5 ms. The loop's
// executor must keep running meanwhile, or the flag is never set.
asio::awaitable<void> PingTask::StopAndWait() {
  Stop();
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!done_.load()) {
    poll.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void PingTask::Stop() {
  // A cancellation signal is not thread-safe, so it is emitted on the strand the loop runs on. The
  // captured pointer keeps the task alive until then.
  asio::post(strand_,
             [self = shared_from_this()] { self->stop_.emit(asio::cancellation_type::terminal); });
}

}  // namespace qel::app::svc
