// The bare hop's HTTP side (bare_hop.cc keeps only the backend call): each request
// head on a connection (requests without a body) is answered with one
// GetCurrentNode reply in a small JSON envelope, the node's id and name, or
// the envelope without them when the call failed.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>

#include "api/tovra/svc/cascading/cascading.pb.h"

namespace qel::bench {

// The whole HTTP answer for `reply` (null when the call failed) into `out`.
inline void HopAnswer(const ::tovra::qel::cascading::GetCurrentNodeResponse* reply,
                      std::string& out) {
  std::string body = R"({"code":0,"message":"success","data":{"node_id":")";
  if (reply != nullptr) {
    body += reply->node_id();
    body += R"(","name":")";
    body += reply->node_detail().meta().name();
  }
  body += "\"}}";
  out = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
}

// Serves one connection until it closes: for each request head,
// `co_await fetch(reply)` makes the backend call (true when it succeeded)
// and its answer is written.
template <class Fetch>
boost::asio::awaitable<void> ServeRequests(boost::asio::ip::tcp::socket socket, Fetch fetch) {
  namespace asio = boost::asio;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  std::string in(4096, '\0');
  size_t have = 0;
  std::string out;
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(in.data() + have, in.size() - have), kTuple);
    if (ec) co_return;
    have += n;
    size_t end;
    while ((end = std::string_view(in.data(), have).find("\r\n\r\n")) != std::string_view::npos) {
      ::tovra::qel::cascading::GetCurrentNodeResponse reply;
      const bool ok = co_await fetch(reply);
      HopAnswer(ok ? &reply : nullptr, out);
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
      if (wec) co_return;
      std::copy(in.data() + end + 4, in.data() + have, in.data());
      have -= end + 4;
    }
    if (have == in.size()) co_return;
  }
}

}  // namespace qel::bench
