#include "framework/loop/loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "framework/loop/testing/held_op.h"

namespace qel::loop {
namespace {

namespace asio = boost::asio;

// Socket events that come while a loop waits on its queue with an operation
// out are all served, through waits of every length (the writer's pauses let
// the waits grow to their longest); the loop then stops with the operation
// out and takes it back cancelled before Run returns. Several loops in turn,
// each made after the last was destroyed, so a queue or an operation that
// outlived its loop would show.
TEST(EventLoopTest, ServesSocketEventsWhileItsQueueWaits) {
  constexpr int kLoops = 4;
  constexpr int kEvents = 60;
  for (int round = 0; round < kLoops; ++round) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    testing::HeldOp held;
    std::atomic<int> seen{0};
    {
      EventLoop loop;
      asio::posix::stream_descriptor in(loop.io(), fds[0]);
      auto work = asio::make_work_guard(loop.io());
      std::function<void()> read = [&] {
        in.async_wait(asio::posix::stream_descriptor::wait_read, [&](boost::system::error_code ec) {
          if (ec) return;
          char byte;
          while (::read(fds[0], &byte, 1) == 1) seen.fetch_add(1);
          read();
        });
      };
      in.non_blocking(true);
      asio::post(loop.io(), [&] {
        held.Start(loop);
        read();
      });
      std::thread runner([&] { loop.Run(); });
      for (int i = 0; i < kEvents; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 40 * (i % 40)));
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        while (seen.load() <= i) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      loop.Stop();
      runner.join();
      EXPECT_TRUE(held.completed);
      EXPECT_FALSE(held.completed_ok);
    }
    EXPECT_EQ(seen.load(), kEvents);
    close(fds[1]);
  }
}

}  // namespace
}  // namespace qel::loop
