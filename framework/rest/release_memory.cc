#include "framework/rest/release_memory.h"

#include <dlfcn.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qel::rest {

namespace {

constexpr auto kMinGap = std::chrono::seconds(1);
// What all threads' caches may hold together.
constexpr size_t kThreadCachesBytes = 2 * 1024 * 1024;

using ReleaseFn = void();

void TrimGlibc() { ::malloc_trim(0); }

// The program does not link tcmalloc by name (sanitizer builds and tests run
// on glibc's allocator), so its release is looked up.
ReleaseFn* FindRelease() {
  if (void* f = ::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"))
    return reinterpret_cast<ReleaseFn*>(f);
  return &TrimGlibc;
}

using FlushFn = void();

void NoFlush() {}

FlushFn* FindFlush() {
  if (void* f = ::dlsym(RTLD_DEFAULT, "MallocExtension_MarkThreadIdle"))
    return reinterpret_cast<FlushFn*>(f);
  return &NoFlush;
}

class Releaser {
 public:
  ~Releaser() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void Ask() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      pending_ = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    ReleaseFn* release = FindRelease();
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return pending_ || stop_; });
      if (stop_) return;
      pending_ = false;
      lock.unlock();
      release();
      lock.lock();
      // Asks that come meanwhile wait for the gap and are served by one release.
      if (cv_.wait_for(lock, kMinGap, [this] { return stop_; })) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

void ReleaseFreeMemorySoon() {
  static Releaser releaser;
  releaser.Ask();
}

void BoundThreadCaches() {
  using SetFn = int(const char*, size_t);
  if (void* f = ::dlsym(RTLD_DEFAULT, "MallocExtension_SetNumericProperty")) {
    reinterpret_cast<SetFn*>(f)("tcmalloc.max_total_thread_cache_bytes", kThreadCachesBytes);
  }
}

void FlushThreadCache() {
  static FlushFn* const flush = FindFlush();
  flush();
}

}  // namespace qel::rest
