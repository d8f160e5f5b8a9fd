// The bare hop (bench/bare_hop.cc) with the backend's completions taken on
// the loop threads: each loop thread drives its own completion queue, so the
// thread that sent a call also receives its answer, with no poller thread and
// no cross-thread wake-up per call. gRPC's completion queue offers no file
// descriptor the loop could wait on, so each thread alternates: it runs the
// loop's ready handlers, then takes what its queue holds without waiting;
// when both are idle it waits on its queue for at most HOP_WAIT_US (50)
// microseconds while calls are out, and otherwise on the loop for at most a
// millisecond. A measuring tool for that design (BENCH_HOP=loop-cq in
// bench/load.sh), not a server: no deadline handling beyond the call's own,
// no cancellation, no stop.
//
// Usage: loop_cq_hop --listen HOST:PORT --target HOST:PORT
#include <grpcpp/grpcpp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/tovra/svc/cascading/cascading.grpc.pb.h"
#include "hop_http.h"

namespace {
namespace asio = boost::asio;
namespace pb = ::tovra::qel::cascading;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
int g_wait_us = 50;

struct Loop {
  asio::io_context io{1};
  grpc::CompletionQueue cq;
  int inflight = 0;
};

// One call in flight; its address is the call's completion tag.
struct Pending {
  grpc::ClientContext ctx;
  pb::GetCurrentNodeResponse resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<pb::GetCurrentNodeResponse>> reader;
  std::function<void()> done;
};

asio::awaitable<void> Call(Loop& loop, pb::CascadingModule::Stub* stub, Pending& p,
                           const pb::GetCurrentNodeRequest& req) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        p.done = [h]() mutable { std::move (*h)(); };
        p.ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
        p.ctx.AddMetadata("lang", "en");
        p.reader = stub->PrepareAsyncGetCurrentNode(&p.ctx, req, &loop.cq);
        p.reader->StartCall();
        p.reader->Finish(&p.resp, &p.status, &p);
        ++loop.inflight;
      },
      asio::use_awaitable);
}

// One GetCurrentNode call on this loop's completion queue.
asio::awaitable<bool> Fetch(Loop& loop, pb::CascadingModule::Stub* stub,
                            pb::GetCurrentNodeResponse& reply) {
  pb::GetCurrentNodeRequest req;
  req.set_details_required(true);
  auto p = std::make_unique<Pending>();
  co_await Call(loop, stub, *p, req);
  if (!p->status.ok()) co_return false;
  reply = std::move(p->resp);
  co_return true;
}

// The answer is in: the awaiting coroutine resumes from the loop's queue of
// handlers, on this same thread.
void Complete(Loop& l, void* tag) {
  auto* p = static_cast<Pending*>(tag);
  --l.inflight;
  asio::post(l.io, std::move(p->done));
}

// The loop thread's whole life: the event loop and the completion queue in
// turns.
void Drive(Loop& l) {
  auto guard = asio::make_work_guard(l.io);
  void* tag;
  bool ok;
  for (;;) {
    size_t n = l.io.poll();
    for (;;) {
      auto r = l.cq.AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC));
      if (r != grpc::CompletionQueue::GOT_EVENT) break;
      Complete(l, tag);
      ++n;
    }
    if (n != 0) continue;
    if (l.inflight > 0) {
      if (l.cq.AsyncNext(&tag, &ok,
                         std::chrono::system_clock::now() + std::chrono::microseconds(g_wait_us)) ==
          grpc::CompletionQueue::GOT_EVENT) {
        Complete(l, tag);
      }
    } else {
      l.io.run_one_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, target;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--listen") listen = argv[i + 1];
    if (flag == "--target") target = argv[i + 1];
  }
  if (const char* w = std::getenv("HOP_WAIT_US")) g_wait_us = std::atoi(w);
  size_t colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  auto port = static_cast<unsigned short>(std::stoi(listen.substr(colon + 1)));
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  auto stub = pb::CascadingModule::NewStub(channel);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<Loop>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>());
  tcp::acceptor acceptor(loops[0]->io, tcp::endpoint(asio::ip::make_address(host), port));
  asio::co_spawn(
      loops[0]->io,
      [&]() -> asio::awaitable<void> {
        for (size_t next = 0;; ++next) {
          Loop& loop = *loops[next % loops.size()];
          tcp::socket socket(loop.io);
          auto [ec] = co_await acceptor.async_accept(socket, kTuple);
          if (ec) co_return;
          socket.set_option(tcp::no_delay(true));
          asio::co_spawn(
              loop.io,
              qel::bench::ServeRequests(std::move(socket),
                                        [&loop, stub = stub.get()](pb::GetCurrentNodeResponse& r) {
                                          return Fetch(loop, stub, r);
                                        }),
              asio::detached);
        }
      },
      asio::detached);
  std::printf("listening on %s\n", listen.c_str());
  std::fflush(stdout);
  std::vector<std::thread> runners;
  for (unsigned i = 1; i < threads; ++i) runners.emplace_back([&loops, i] { Drive(*loops[i]); });
  Drive(*loops[0]);
}
