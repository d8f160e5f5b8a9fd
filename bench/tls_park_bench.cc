// What a parked HTTPS connection's SSL object costs in memory: connections
// on loopback make a TLS 1.3 handshake and one exchange through TlsSocket,
// are detached, and the heap is measured before and after their SSL objects
// are freed (the client ends stay, so only the server's objects count).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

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
    // Record buffers a parked object still holds (none: they are released
    // as soon as they are empty).
    for (auto& [socket, ssl] : parked) SSL_free_buffers(ssl);
    const size_t after_free_buffers = mallinfo2().uordblks;
    for (auto& [socket, ssl] : parked) SSL_free(ssl);
    const size_t without = mallinfo2().uordblks;
    // SSL_new's own share of it.
    std::vector<SSL*> fresh(n);
    for (SSL*& ssl : fresh) ssl = SSL_new(loop.server_context());
    const size_t with_fresh = mallinfo2().uordblks;
    for (SSL* ssl : fresh) SSL_free(ssl);
    const size_t without_fresh = mallinfo2().uordblks;
    const auto per = [n](size_t bytes) {
      return static_cast<double>(bytes) / static_cast<double>(n);
    };
    state.counters["bytes_per_parked_ssl"] = per(with - without);
    state.counters["record_buffer_bytes"] = per(with - after_free_buffers);
    state.counters["bytes_per_fresh_ssl"] = per(with_fresh - without_fresh);
  }
}
BENCHMARK(BM_ParkedSsl)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::rest
