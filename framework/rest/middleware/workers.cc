#include "framework/rest/middleware/workers.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>

namespace qel::rest {
namespace {

// Enough to keep one large body from waiting behind another, few enough to
// leave the loops their cores.
constexpr size_t kWorkers = 2;

boost::asio::thread_pool& Pool() {
  // Made with the first large body; its threads join at exit.
  static boost::asio::thread_pool pool(kWorkers);
  return pool;
}

}  // namespace

boost::asio::awaitable<void> OffLoop(std::function<void()> work) {
  // The coroutine waits on its loop; the worker hands the outcome back to
  // the loop's executor, where the coroutine resumes.
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&work](auto handler) {
        boost::asio::post(Pool(), [&work, handler = std::move(handler)]() mutable {
          work();
          boost::asio::post(std::move(handler));
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace qel::rest
