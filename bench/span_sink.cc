// The collector of bench/load.sh's tracing runs: an HTTP/1.1 server that
// takes every POST (OTLP/HTTP JSON from the service's otlphttp exporter),
// answers 200 at once and counts the requests, their bytes and the spans in
// them (occurrences of "spanId"). With --stall it takes each request and
// never answers: a collector that hangs. On SIGTERM or SIGINT it prints
// "requests=N bytes=N spans=N" and ends.
//
// Usage: span_sink --listen HOST:PORT [--stall]
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::atomic<uint64_t> requests{0};
std::atomic<uint64_t> bytes{0};
std::atomic<uint64_t> spans{0};
bool stall = false;

uint64_t Count(std::string_view body, std::string_view what) {
  uint64_t n = 0;
  for (size_t at = body.find(what); at != std::string_view::npos; at = body.find(what, at + 1)) {
    ++n;
  }
  return n;
}

asio::awaitable<void> Serve(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 << 20);
      co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
      const std::string& body = parser.get().body();
      requests.fetch_add(1);
      bytes.fetch_add(body.size());
      spans.fetch_add(Count(body, "\"spanId\""));
      if (stall) {
        // Holds the connection open until the client gives up.
        char byte;
        co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
        co_return;
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = "{}";
      res.keep_alive(parser.get().keep_alive());
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::use_awaitable);
      if (!res.keep_alive()) co_return;
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) listen = argv[++i];
    if (std::strcmp(argv[i], "--stall") == 0) stall = true;
  }
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "usage: span_sink --listen HOST:PORT [--stall]\n");
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address(listen.substr(0, colon)),
                              static_cast<uint16_t>(std::stoi(listen.substr(colon + 1)))});
  asio::co_spawn(io, Accept(acceptor), asio::detached);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  std::printf(
      "requests=%llu bytes=%llu spans=%llu\n", static_cast<unsigned long long>(requests.load()),
      static_cast<unsigned long long>(bytes.load()), static_cast<unsigned long long>(spans.load()));
  return 0;
}
