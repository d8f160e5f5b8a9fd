// Runs one request through the routed units of a Chain to a handler that
// gives a fixed answer, on an event loop of the test's own. For tests of
// single units; not thread-safe.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <utility>

#include "framework/rest/middleware/chain.h"

namespace qel::rest::test {

// The handler: answers with `response` and counts its runs.
class Answering final : public Terminal {
 public:
  explicit Answering(HttpResponse response) : response_(std::move(response)) {}
  boost::asio::awaitable<void> Run(Call& call) override {
    ++runs;
    call.request = nullptr;
    call.outcome = Call::Outcome::kAnswered;
    call.response = response_;
    co_return;
  }
  int runs = 0;

 private:
  HttpResponse response_;
};

// The routed units' steps as the pipeline runs them, to the end.
inline void RunRouted(const Chain& chain, Call& call, Terminal& terminal) {
  boost::asio::io_context ioc;
  auto run = [&]() -> boost::asio::awaitable<void> {
    size_t stop = 0;
    if (!chain.EnterRouted(call, 0, stop)) co_return;
    co_await chain.Rest(call, stop, terminal);
    chain.LeaveRouted(call, 0, stop);
  };
  boost::asio::co_spawn(ioc, run(), boost::asio::detached);
  ioc.run();
}

}  // namespace qel::rest::test
