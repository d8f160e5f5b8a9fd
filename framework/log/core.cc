#include "framework/log/core.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/log/process_log.h"
#include "framework/log/rotating_file.h"

namespace qel::log {
namespace {

constexpr size_t kFiles = 5;
constexpr std::array<const char*, kFiles> kFileNames = {"", "access.log", "error.log", "severe.log",
                                                        "stat.log"};
// How often the writer says that lines were dropped, at most.
constexpr std::chrono::seconds kDropWarningEvery{10};
// After writing, the writer gathers lines for this long before it writes
// again, so that under load one wake-up and one write carry many lines
// instead of one each. A line after a quiet spell is written at once.
constexpr std::chrono::milliseconds kGather{20};
// A gathering writer is woken early once this many lines wait.
constexpr size_t kGatherLines = 4096;

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool IsProcess(Channel c) { return c == Channel::kProcess || c == Channel::kProcessError; }

int ConsoleFd(Channel c) { return IsProcess(c) ? STDERR_FILENO : STDOUT_FILENO; }

// The file a channel's lines go to (an index of kFileNames; 0 is none).
size_t FileOf(Channel c) {
  switch (c) {
    case Channel::kProcess:
      return static_cast<size_t>(Channel::kInfo);
    case Channel::kProcessError:
      return static_cast<size_t>(Channel::kError);
    case Channel::kStdout:
      return 0;
    default:
      return static_cast<size_t>(c);
  }
}

struct Item {
  Channel channel;
  std::string line;
};

// Files of one configuration; touched only by the writer thread (or under
// the core's mutex once the thread has ended).
struct Outputs {
  CoreOptions options;
  std::unique_ptr<Compressor> compressor;
  std::array<std::unique_ptr<RotatingFile>, kFiles> files;

  void Write(std::vector<Item>& batch) {
    std::string out, err;
    for (Item& item : batch) {
      RotatingFile* file = files[FileOf(item.channel)].get();
      if (file != nullptr) {
        file->Write(item.line);
      } else {
        (ConsoleFd(item.channel) == STDERR_FILENO ? err : out).append(item.line);
      }
    }
    for (auto& f : files) {
      if (f) f->Flush();
    }
    if (!out.empty()) WriteAll(STDOUT_FILENO, out);
    if (!err.empty()) WriteAll(STDERR_FILENO, err);
  }
};

class Core;
Core& TheCore();

class Core {
 public:
  ~Core() { Shutdown(); }

  std::string Configure(const CoreOptions& options) {
    auto next = std::make_unique<Outputs>();
    next->options = options;
    if (options.output == CoreOptions::Output::kFile) {
      std::error_code ec;
      std::filesystem::create_directories(options.dir, ec);
      if (ec) return "cannot create the log directory " + options.dir + ": " + ec.message();
      if (options.compress) next->compressor = std::make_unique<Compressor>();
      for (size_t c = 1; c < kFiles; ++c) {
        next->files[c] = std::make_unique<RotatingFile>(options.dir, kFileNames[c], options,
                                                        next->compressor.get());
        if (std::string e = next->files[c]->Open(); !e.empty()) return e;
      }
    }
    Flush();
    std::lock_guard<std::mutex> lock(mu_);
    // The writer is idle after the flush (or not running): swap under the lock.
    std::lock_guard<std::mutex> wlock(write_mu_);
    outputs_ = std::move(next);
    files_.store(options.output == CoreOptions::Output::kFile);
    capacity_ = options.queue_lines;
    // A core that was shut down takes lines through the queue again.
    shut_ = false;
    return "";
  }

  bool Emit(Channel channel, std::string line) {
    std::unique_lock<std::mutex> lock(mu_);
    if (shut_) {
      lock.unlock();
      WriteAll(ConsoleFd(channel), line);
      return true;
    }
    if (queue_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (!thread_.joinable()) {
      // A process that ends without Shutdown still writes what it queued.
      static const bool at_exit = std::atexit([] { TheCore().Shutdown(); }) == 0;
      (void)at_exit;
      thread_ = std::thread([this] { Run(); });
    }
    queue_.push_back(Item{channel, std::move(line)});
    ++queued_;
    if (idle_ || queue_.size() == kGatherLines) cv_.notify_one();
    return true;
  }

  void Flush() {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t target = queued_;
    if (!thread_.joinable()) return;
    ++flushing_;
    cv_.notify_one();
    done_cv_.wait(lock, [&] { return written_ >= target; });
    --flushing_;
  }

  void Shutdown() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (shut_) return;
      shut_ = true;
      files_.store(false);
      thread = std::move(thread_);
    }
    cv_.notify_one();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> wlock(write_mu_);
    if (!queue_.empty()) {
      WriteBatch(queue_);
    }
    if (outputs_ && outputs_->compressor) outputs_->compressor->Wait();
    outputs_.reset();
  }

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  bool WritesFiles() const { return files_.load(); }

 private:
  void WriteBatch(std::vector<Item>& batch) {
    if (!outputs_) outputs_ = std::make_unique<Outputs>();
    outputs_->Write(batch);
    batch.clear();
  }

  void Run() {
    std::vector<Item> batch;
    uint64_t reported = 0;
    auto last_warning = std::chrono::steady_clock::now() - kDropWarningEvery;
    bool gather = false;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (gather) {
        cv_.wait_for(lock, kGather,
                     [&] { return shut_ || flushing_ > 0 || queue_.size() >= kGatherLines; });
      } else {
        idle_ = true;
        cv_.wait_for(lock, std::chrono::seconds(1), [&] { return shut_ || !queue_.empty(); });
        idle_ = false;
      }
      // Lines keep coming: gather the next ones before writing them.
      gather = !queue_.empty();
      batch.swap(queue_);
      const uint64_t upto = queued_;
      const bool stop = shut_;
      lock.unlock();
      const uint64_t dropped = Dropped();
      const auto now = std::chrono::steady_clock::now();
      if (dropped != reported && now - last_warning >= kDropWarningEvery) {
        batch.push_back(Item{Channel::kProcessError,
                             FinishedLine(Level::kWarn, "log queue full, lines dropped",
                                          {{"dropped", std::to_string(dropped - reported)}})});
        reported = dropped;
        last_warning = now;
      }
      if (!batch.empty()) {
        std::lock_guard<std::mutex> wlock(write_mu_);
        if (outputs_ && outputs_->options.before_batch) outputs_->options.before_batch();
        WriteBatch(batch);
      }
      lock.lock();
      written_ = upto;
      done_cv_.notify_all();
      if (stop && queue_.empty()) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::vector<Item> queue_;
  size_t capacity_ = 65536;
  uint64_t queued_ = 0;
  uint64_t written_ = 0;
  // The writer sleeps until the next line (not gathering).
  bool idle_ = false;
  bool shut_ = false;
  // Callers waiting in Flush; the writer does not gather while there are any.
  int flushing_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> files_{false};
  // Held while writing, so a new configuration never swaps files mid-batch.
  std::mutex write_mu_;
  std::unique_ptr<Outputs> outputs_;
};

Core& TheCore() {
  static Core* core = new Core();  // outlives every static that logs while ending
  return *core;
}

}  // namespace

std::string Configure(const CoreOptions& options) { return TheCore().Configure(options); }
bool Emit(Channel channel, std::string line) { return TheCore().Emit(channel, std::move(line)); }
bool PrintLine(std::string line) {
  line.push_back('\n');
  return TheCore().Emit(Channel::kStdout, std::move(line));
}
bool WritesFiles() { return TheCore().WritesFiles(); }
void Flush() { TheCore().Flush(); }
void Shutdown() { TheCore().Shutdown(); }
uint64_t DroppedLines() { return TheCore().Dropped(); }

}  // namespace qel::log
