// Runs one coroutine to its end on an event loop and gives its value, for
// tests of code that awaits backend calls. An exception the coroutine throws
// is thrown again here.
//
// Runs the loop on the calling thread until it has no work left. Without a
// loop given, it runs on a loop::EventLoop, as a server's handlers do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "framework/loop/loop.h"

namespace qel::testing {

// `Loop` is boost::asio::io_context or loop::EventLoop.
template <class Loop, class T>
T RunToEnd(Loop& loop, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(loop.get_executor(), std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  if constexpr (requires { loop.Run(); }) {
    loop.Run();
  } else {
    loop.run();
  }
  return std::move(*out);
}

template <class T>
T RunToEnd(boost::asio::awaitable<T> task) {
  loop::EventLoop loop;
  return RunToEnd(loop, std::move(task));
}

}  // namespace qel::testing
