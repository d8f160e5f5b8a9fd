// What a parked HTTPS connection's SSL object costs in memory: connections
// on loopback make a TLS 1.3 handshake and one exchange through TlsSocket,
// are detached, and the heap is measured before and after their SSL objects
// are freed (the client ends stay, so only the server's objects count).
#include <malloc.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/rest/testing/tls_loopback.h"

namespace qel::rest {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void BM_ParkedSsl(benchmark::State& state) {
  // Two descriptors a connection.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    test::TlsLoopback loop;
    TlsSocket server(loop.io_context().get_executor());
    std::vector<test::TlsLoopback::ClientStream> clients;
    std::vector<std::pair<tcp::socket, SSL*>> parked;
    clients.reserve(n);
    parked.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      clients.push_back(loop.Connect(server));
      test::TlsLoopback::ClientStream& client = clients.back();
      if (loop.Handshake(server, client)) {
        state.SkipWithError("handshake failed");
        return;
      }
      auto server_side = [&]() -> asio::awaitable<void> {
        char got[4];
        co_await asio::async_read(server, asio::buffer(got), asio::use_awaitable);
        co_await asio::async_write(server, asio::buffer(got), asio::use_awaitable);
      };
      auto client_side = [&]() -> asio::awaitable<void> {
        char got[4];
        co_await asio::async_write(client, asio::buffer(std::string_view("ping")),
                                   asio::use_awaitable);
        co_await asio::async_read(client, asio::buffer(got), asio::use_awaitable);
      };
      loop.RunToEnd(server_side(), client_side());
      parked.push_back(server.Detach());
    }
    const size_t with = mallinfo2().uordblks;
    for (auto& [socket, ssl] : parked) SSL_free(ssl);
    const size_t without = mallinfo2().uordblks;
    state.counters["bytes_per_parked_ssl"] =
        static_cast<double>(with - without) / static_cast<double>(n);
  }
}
BENCHMARK(BM_ParkedSsl)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::rest
