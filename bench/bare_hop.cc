// The floor of the service's request path on this machine: an HTTP/1.1
// server with nothing but the hop itself. It answers every request with one
// GetCurrentNode call through the same backend call wrapper, event loops
// (loop::EventLoop, each taking the answers of the calls it sends) and
// allocator as the service, and a small JSON answer made from the reply. No
// routing, middleware, access line, binding, envelope or language lookup.
// bench/load.sh runs it in the service's place with BENCH_HOP=bare, so the
// gap between the service and this program is what the service's own
// features cost, and the gap between this program and the direct client is
// what one extra HTTP hop costs.
//
// Usage: bare_hop --listen HOST:PORT --target HOST:PORT
#include <grpcpp/grpcpp.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/tovra/svc/cascading/cascading.grpc.pb.h"
#include "framework/context/context.h"
#include "framework/loop/loop.h"
#include "framework/utils/grpc/client_grpc/client_grpc.h"
#include "hop_http.h"

namespace {

namespace asio = boost::asio;
namespace pb = ::tovra::qel::cascading;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Hop {
  std::shared_ptr<qel::client_grpc::ClientConn> conn;
  // One per lane of the connection.
  std::vector<std::unique_ptr<pb::CascadingModule::Stub>> stubs;
};

// One GetCurrentNode call through the service's backend call wrapper.
asio::awaitable<bool> Fetch(const Hop& hop, pb::GetCurrentNodeResponse& reply) {
  auto start = [&hop](grpc::ClientContext* c, const pb::GetCurrentNodeRequest& q,
                      grpc::CompletionQueue* cq) {
    return hop.stubs[hop.conn->Lane()]->PrepareAsyncGetCurrentNode(c, q, cq);
  };
  pb::GetCurrentNodeRequest req;
  req.set_details_required(true);
  qel::Context ctx =
      qel::Context::Background().WithTimeout(std::chrono::seconds(3)).WithLanguage("en");
  qel::errors::Result<pb::GetCurrentNodeResponse> got =
      co_await hop.conn->Invoke<pb::GetCurrentNodeResponse>(
          std::move(ctx), "/tovra.qel.cascading.CascadingModule/GetCurrentNode", std::move(req),
          std::move(start));
  if (!got.ok()) co_return false;
  reply = std::move(got.value);
  co_return true;
}

bool SplitHostPort(std::string_view text, std::string& host, unsigned short& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(text.substr(0, colon));
  port = static_cast<unsigned short>(std::stoi(std::string(text.substr(colon + 1))));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qel::loop::UseQueueOwnPolling();
  std::string listen;
  std::string target;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--listen") listen = argv[i + 1];
    if (flag == "--target") target = argv[i + 1];
  }
  std::string host;
  unsigned short port = 0;
  if (target.empty() || !SplitHostPort(listen, host, port)) {
    std::fprintf(stderr, "usage: bare_hop --listen HOST:PORT --target HOST:PORT\n");
    return 2;
  }
  qel::client_grpc::Config config;
  config.Target = target;
  config.Insecure = true;
  config.Retry.Retries = 3;
  auto conn = qel::client_grpc::Dial(config, {});
  if (!conn.ok()) {
    std::fprintf(stderr, "%s\n", conn.error.Text().c_str());
    return 1;
  }
  Hop hop{conn.value, {}};
  for (size_t lane = 0; lane < conn.value->lanes(); ++lane) {
    hop.stubs.push_back(pb::CascadingModule::NewStub(conn.value->channel(lane)));
  }

  // One event loop per core, as the service runs them; connections are
  // dealt out in turn and stay on their loop.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<qel::loop::EventLoop>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<qel::loop::EventLoop>());
  tcp::acceptor acceptor(loops[0]->io(), tcp::endpoint(asio::ip::make_address(host), port));
  asio::co_spawn(
      loops[0]->io(),
      [&]() -> asio::awaitable<void> {
        for (size_t next = 0;; ++next) {
          asio::io_context& loop = loops[next % loops.size()]->io();
          tcp::socket socket(loop);
          auto [ec] = co_await acceptor.async_accept(socket, kTuple);
          if (ec) co_return;
          socket.set_option(tcp::no_delay(true));
          asio::co_spawn(loop,
                         qel::bench::ServeRequests(
                             std::move(socket),
                             [&hop](pb::GetCurrentNodeResponse& r) { return Fetch(hop, r); }),
                         asio::detached);
        }
      },
      asio::detached);
  std::printf("listening on %s\n", listen.c_str());
  std::fflush(stdout);
  std::vector<std::thread> runners;
  for (unsigned i = 1; i < threads; ++i) {
    runners.emplace_back([&loops, i] {
      auto guard = asio::make_work_guard(loops[i]->io());
      loops[i]->Run();
    });
  }
  loops[0]->Run();
  for (std::thread& t : runners) t.join();
  return 0;
}
