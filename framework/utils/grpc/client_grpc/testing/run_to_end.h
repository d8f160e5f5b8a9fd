// Runs one coroutine to its end on an event loop and gives its value, for
// tests of code that awaits backend calls. An exception the coroutine throws
// is thrown again here.
//
// Runs the loop on the calling thread until it has no work left.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace qel::testing {

template <class T>
T RunToEnd(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  ioc.run();
  return std::move(*out);
}

template <class T>
T RunToEnd(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  return RunToEnd(ioc, std::move(task));
}

}  // namespace qel::testing
