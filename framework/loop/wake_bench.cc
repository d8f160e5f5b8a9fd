// How late an event loop sees a socket event while it waits on its completion
// queue with an operation out (HeldOp: a slow backend call), and the
// process's CPU time meanwhile. A writer thread sends one byte every 1 to 3 ms
// (so the loop's queue waits have grown to their longest); the loop's read
// handler notes how late it ran. Run by hand: loop_wake_bench [events (2000)].
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "framework/loop/loop.h"
#include "framework/loop/testing/held_op.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t events = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;

  qel::loop::EventLoop loop;
  boost::asio::posix::stream_descriptor in(loop.io(), fds[0]);
  auto work = boost::asio::make_work_guard(loop.io());
  qel::loop::testing::HeldOp held;
  std::atomic<int64_t> sent{0};
  std::atomic<size_t> seen{0};
  std::vector<double> late_us;
  late_us.reserve(events);
  std::function<void()> read = [&] {
    in.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                  [&](boost::system::error_code ec) {
                    if (ec) return;
                    const int64_t now = Clock::now().time_since_epoch().count();
                    char byte;
                    if (::read(fds[0], &byte, 1) != 1) return;
                    late_us.push_back(static_cast<double>(now - sent.load()) / 1e3);
                    seen.fetch_add(1);
                    if (late_us.size() == events) {
                      work.reset();
                      loop.Stop();
                      return;
                    }
                    read();
                  });
  };
  boost::asio::post(loop.io(), [&] {
    held.Start(loop);
    read();
  });
  std::thread runner([&] { loop.Run(); });

  std::mt19937 random(1);
  std::uniform_int_distribution<int> pause_us(1000, 3000);
  const double cpu0 = CpuSeconds();
  const Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < events; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    sent.store(Clock::now().time_since_epoch().count());
    if (write(fds[1], "x", 1) != 1) return 1;
    while (seen.load() <= i) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  runner.join();

  std::sort(late_us.begin(), late_us.end());
  auto pct = [&](double p) { return late_us[static_cast<size_t>(p * (late_us.size() - 1))]; };
  std::printf("events %zu: late by p50 %.1f us, p90 %.1f, p99 %.1f, max %.1f; CPU %.1f ms per s\n",
              late_us.size(), pct(0.5), pct(0.9), pct(0.99), late_us.back(), cpu / wall * 1e3);
  close(fds[1]);
  return 0;
}
