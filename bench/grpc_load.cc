// The direct side of the load benchmark: keeps a fixed number of
// GetCurrentNode(details_required=true) calls in flight on one channel to the
// backend for a fixed time and prints the throughput and latency percentiles.
//
// Usage: grpc_load --target HOST:PORT [--concurrency 64] [--seconds 10]
//                  [--warmup-seconds 2]
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/tovra/svc/cascading/cascading.grpc.pb.h"

namespace {

namespace pb = ::tovra::qel::cascading;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string target;
  int concurrency = 64;
  double seconds = 10;
  double warmup_seconds = 2;
};

// One slot keeps one call in flight; its callbacks never overlap, so its
// latencies need no lock.
struct Slot {
  std::vector<std::uint32_t> micros;
  std::uint64_t errors = 0;
};

class Load {
 public:
  Load(const Options& o, std::shared_ptr<grpc::Channel> channel)
      : stub_(pb::CascadingModule::NewStub(channel)), slots_(o.concurrency) {
    const auto now = Clock::now();
    measure_from_ = now + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(o.warmup_seconds));
    end_ = measure_from_ +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    for (Slot& s : slots_) s.micros.reserve(1 << 16);
  }

  void Run() {
    running_ = static_cast<int>(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) Issue(i);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

  const std::vector<Slot>& slots() const { return slots_; }

 private:
  struct Call {
    grpc::ClientContext ctx;
    pb::GetCurrentNodeRequest req;
    pb::GetCurrentNodeResponse resp;
    Clock::time_point start;
  };

  void Issue(size_t slot) {
    auto call = std::make_shared<Call>();
    call->req.set_details_required(true);
    // The service marks its calls the same way.
    call->ctx.AddMetadata("lang", "");
    call->start = Clock::now();
    stub_->async()->GetCurrentNode(
        &call->ctx, &call->req, &call->resp, [this, slot, call](grpc::Status status) {
          const auto done = Clock::now();
          Slot& s = slots_[slot];
          if (call->start >= measure_from_ && done <= end_) {
            if (status.ok()) {
              s.micros.push_back(static_cast<std::uint32_t>(
                  std::chrono::duration_cast<std::chrono::microseconds>(done - call->start)
                      .count()));
            } else {
              ++s.errors;
            }
          }
          if (done < end_) {
            Issue(slot);
            return;
          }
          std::lock_guard<std::mutex> lock(mu_);
          if (--running_ == 0) cv_.notify_one();
        });
  }

  std::unique_ptr<pb::CascadingModule::Stub> stub_;
  std::vector<Slot> slots_;
  Clock::time_point measure_from_;
  Clock::time_point end_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--target") {
      o.target = value;
    } else if (flag == "--concurrency") {
      o.concurrency = std::atoi(value);
    } else if (flag == "--seconds") {
      o.seconds = std::atof(value);
    } else if (flag == "--warmup-seconds") {
      o.warmup_seconds = std::atof(value);
    } else {
      return false;
    }
  }
  return !o.target.empty() && o.concurrency > 0 && o.seconds > 0 && o.warmup_seconds >= 0;
}

double Percentile(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if ((argc - 1) % 2 != 0 || !ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: grpc_load --target HOST:PORT [--concurrency 64] [--seconds 10] "
                 "[--warmup-seconds 2]\n");
    return 2;
  }
  auto channel = grpc::CreateChannel(o.target, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    std::fprintf(stderr, "grpc_load: cannot connect to %s\n", o.target.c_str());
    return 1;
  }
  Load load(o, channel);
  load.Run();

  std::vector<std::uint32_t> all;
  std::uint64_t errors = 0;
  for (const Slot& s : load.slots()) {
    all.insert(all.end(), s.micros.begin(), s.micros.end());
    errors += s.errors;
  }
  std::sort(all.begin(), all.end());
  // One line of key=value pairs; latencies in milliseconds.
  std::printf("requests=%zu errors=%llu rps=%.1f p50_ms=%.3f p75_ms=%.3f p90_ms=%.3f p99_ms=%.3f\n",
              all.size(), static_cast<unsigned long long>(errors),
              static_cast<double>(all.size()) / o.seconds, Percentile(all, 50), Percentile(all, 75),
              Percentile(all, 90), Percentile(all, 99));
  return errors == 0 ? 0 : 1;
}
