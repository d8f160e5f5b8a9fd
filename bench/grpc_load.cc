// The direct side of the load benchmark: keeps a fixed number of operations in
// flight on one channel to the backend for a fixed time, each operation being
// the backend calls one service route makes, in the same order, and prints
// the throughput, the latency percentiles of whole operations, and the CPU
// time this process spent per operation while measuring.
//
// Scenarios (the route whose backend calls an operation makes):
//   current       GET /v1/nodes/current?details_required=true: GetCurrentNode
//   children      GET /v2/node/children/info: GetCurrentNodeChildrenNodes,
//                 CountCurrentNodeChildrenNodes, QueryContracts by the page's
//                 contract ids
//   trust-source  GET /v2/contract/trust/source: GetCurrentNode,
//                 CountContracts, QueryContracts, QueryNodes by the page's
//                 target ids
//   invoke        GET /v1/invokes/http/nodes/<id>: InvokeNodeService
//
// Usage: grpc_load --target HOST:PORT [--scenario current] [--concurrency 64]
//                  [--seconds 10] [--warmup-seconds 2] [--limit 20]
//                  [--node-id node-0000] [--service-name bench]
//                  [--service-port 8080] [--service-api-path /api/ping]
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/tovra/svc/cascading/cascading.grpc.pb.h"

namespace {

namespace pb = ::tovra::qel::cascading;
using Clock = std::chrono::steady_clock;
using Stub = pb::CascadingModule::Stub;

struct Options {
  std::string target;
  std::string scenario = "current";
  int concurrency = 64;
  double seconds = 10;
  double warmup_seconds = 2;
  int64_t limit = -1;  // the scenario's page size when not set
  std::string node_id = "node-0000";
  std::string service_name = "bench";
  std::string service_port = "8080";
  std::string service_api_path = "/api/ping";
};

// Calls back `then` with the call's status and answer once the call ends.
// `start(async, ctx, req, resp, done)` starts the call on the stub's callback
// interface. The call carries the `lang` entry the service puts on its calls.
template <class Req, class Resp, class Start>
void Call(Stub* stub, Start start, Req req, std::function<void(bool ok, Resp& resp)> then) {
  struct State {
    grpc::ClientContext ctx;
    Req req;
    Resp resp;
    std::function<void(bool, Resp&)> then;
  };
  auto* s = new State;
  s->req = std::move(req);
  s->then = std::move(then);
  s->ctx.AddMetadata("lang", "");
  start(stub->async(), &s->ctx, &s->req, &s->resp, [s](grpc::Status status) {
    s->then(status.ok(), s->resp);
    delete s;
  });
}

#define QEL_START(method)                                                   \
  [](auto* async, auto* ctx, auto* req, auto* resp, auto done) {            \
    async->method(ctx, req, resp, std::function<void(grpc::Status)>(done)); \
  }

// One operation of a scenario; calls `done(ok)` once its last call ends.
using Done = std::function<void(bool ok)>;
using Operation = std::function<void(Stub*, Done)>;

Operation Current() {
  return [](Stub* stub, Done done) {
    pb::GetCurrentNodeRequest req;
    req.set_details_required(true);
    Call<pb::GetCurrentNodeRequest, pb::GetCurrentNodeResponse>(
        stub, QEL_START(GetCurrentNode), std::move(req),
        [done](bool ok, pb::GetCurrentNodeResponse&) { done(ok); });
  };
}

Operation Children(int64_t limit) {
  return [limit](Stub* stub, Done done) {
    pb::GetCurrentNodeChildrenNodesRequest page_req;
    page_req.set_details_required(true);
    page_req.mutable_paging_config()->set_offset(0);
    page_req.mutable_paging_config()->set_limit(limit);
    Call<pb::GetCurrentNodeChildrenNodesRequest, pb::GetCurrentNodeChildrenNodesResponse>(
        stub, QEL_START(GetCurrentNodeChildrenNodes), std::move(page_req),
        [stub, done](bool ok, pb::GetCurrentNodeChildrenNodesResponse& page) {
          if (!ok) return done(false);
          if (page.count() == 0 || page.children_node_ids().empty()) return done(true);
          pb::QueryContractsRequest query;
          query.mutable_paging_config();
          for (const auto& [id, node] : page.node_details()) {
            query.mutable_filter_option()->add_contract_id_filters(node.contract_id());
          }
          Call<pb::CountCurrentNodeChildrenNodesRequest, pb::CountCurrentNodeChildrenNodesResponse>(
              stub, QEL_START(CountCurrentNodeChildrenNodes), {},
              [stub, done, query = std::move(query)](
                  bool ok, pb::CountCurrentNodeChildrenNodesResponse&) mutable {
                if (!ok) return done(false);
                Call<pb::QueryContractsRequest, pb::QueryContractsResponse>(
                    stub, QEL_START(QueryContracts), std::move(query),
                    [done](bool ok, pb::QueryContractsResponse&) { done(ok); });
              });
        });
  };
}

Operation TrustSource(int64_t limit) {
  return [limit](Stub* stub, Done done) {
    pb::GetCurrentNodeRequest current;
    current.set_details_required(true);
    Call<pb::GetCurrentNodeRequest, pb::GetCurrentNodeResponse>(
        stub, QEL_START(GetCurrentNode), std::move(current),
        [stub, done, limit](bool ok, pb::GetCurrentNodeResponse& node) {
          if (!ok) return done(false);
          pb::ContractFilterOption filter;
          filter.add_type_filters(pb::CrossNodeTrust);
          filter.add_source_node_filters(node.node_id());
          pb::CountContractsRequest count;
          *count.mutable_filter_option() = filter;
          pb::QueryContractsRequest query;
          query.mutable_paging_config()->set_offset(0);
          query.mutable_paging_config()->set_limit(limit);
          *query.mutable_filter_option() = std::move(filter);
          Call<pb::CountContractsRequest, pb::CountContractsResponse>(
              stub, QEL_START(CountContracts), std::move(count),
              [stub, done, query = std::move(query)](bool ok, pb::CountContractsResponse&) mutable {
                if (!ok) return done(false);
                Call<pb::QueryContractsRequest, pb::QueryContractsResponse>(
                    stub, QEL_START(QueryContracts), std::move(query),
                    [stub, done](bool ok, pb::QueryContractsResponse& page) {
                      if (!ok) return done(false);
                      pb::QueryNodesRequest nodes;
                      for (const pb::NodeContract& c : page.contracts()) {
                        nodes.mutable_filter_option()->add_id_filters(c.target_node_id());
                      }
                      Call<pb::QueryNodesRequest, pb::QueryNodesResponse>(
                          stub, QEL_START(QueryNodes), std::move(nodes),
                          [done](bool ok, pb::QueryNodesResponse&) { done(ok); });
                    });
              });
        });
  };
}

Operation Invoke(const Options& o) {
  pb::InvokeRequestOfHttp http;
  http.set_service_name(o.service_name);
  http.set_service_port(o.service_port);
  http.set_service_api_path(o.service_api_path);
  http.set_http_method("GET");
  pb::InvokeNodeServiceRequest req;
  req.set_node_id(o.node_id);
  req.mutable_request()->mutable_request()->PackFrom(http);
  return [req](Stub* stub, Done done) {
    // Built per call, as the service builds it per request.
    pb::InvokeNodeServiceRequest copy = req;
    Call<pb::InvokeNodeServiceRequest, pb::InvokeNodeServiceResponse>(
        stub, QEL_START(InvokeNodeService), std::move(copy),
        [done](bool ok, pb::InvokeNodeServiceResponse&) { done(ok); });
  };
}

// CPU time (user plus system) this process has used so far.
std::chrono::microseconds ProcessCpu() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  const char* p = stat.c_str() + close + 2;
  unsigned long long utime = 0, stime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return {};
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  return std::chrono::microseconds((utime + stime) * 1000000ULL /
                                   static_cast<unsigned long long>(ticks));
}

// One slot keeps one operation in flight; its callbacks never overlap, so its
// figures need no lock.
struct Slot {
  std::vector<std::uint32_t> micros;
  std::uint64_t errors = 0;
  // Operations that ended inside the measured window, however long ago they began.
  std::uint64_t ended_in_window = 0;
};

class Load {
 public:
  Load(const Options& o, std::shared_ptr<grpc::Channel> channel, Operation op)
      : stub_(pb::CascadingModule::NewStub(channel)), op_(std::move(op)), slots_(o.concurrency) {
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
    std::this_thread::sleep_until(measure_from_);
    const auto cpu_from = ProcessCpu();
    std::this_thread::sleep_until(end_);
    cpu_ = ProcessCpu() - cpu_from;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

  const std::vector<Slot>& slots() const { return slots_; }
  std::chrono::microseconds cpu() const { return cpu_; }

 private:
  void Issue(size_t slot) {
    const auto start = Clock::now();
    op_(stub_.get(), [this, slot, start](bool ok) {
      const auto done = Clock::now();
      Slot& s = slots_[slot];
      if (done >= measure_from_ && done <= end_) ++s.ended_in_window;
      if (start >= measure_from_ && done <= end_) {
        if (ok) {
          s.micros.push_back(static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(done - start).count()));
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

  std::unique_ptr<Stub> stub_;
  Operation op_;
  std::vector<Slot> slots_;
  Clock::time_point measure_from_;
  Clock::time_point end_;
  std::chrono::microseconds cpu_{0};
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
    } else if (flag == "--scenario") {
      o.scenario = value;
    } else if (flag == "--concurrency") {
      o.concurrency = std::atoi(value);
    } else if (flag == "--seconds") {
      o.seconds = std::atof(value);
    } else if (flag == "--warmup-seconds") {
      o.warmup_seconds = std::atof(value);
    } else if (flag == "--limit") {
      o.limit = std::atoll(value);
    } else if (flag == "--node-id") {
      o.node_id = value;
    } else if (flag == "--service-name") {
      o.service_name = value;
    } else if (flag == "--service-port") {
      o.service_port = value;
    } else if (flag == "--service-api-path") {
      o.service_api_path = value;
    } else {
      return false;
    }
  }
  return !o.target.empty() && o.concurrency > 0 && o.seconds > 0 && o.warmup_seconds >= 0;
}

Operation ForScenario(const Options& o) {
  if (o.scenario == "current") return Current();
  if (o.scenario == "children") return Children(o.limit >= 0 ? o.limit : 20);
  if (o.scenario == "trust-source") return TrustSource(o.limit >= 0 ? o.limit : 50);
  if (o.scenario == "invoke") return Invoke(o);
  return nullptr;
}

double Percentile(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the service's connections do: no lock-order check on gRPC's mutexes.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  Options o;
  Operation op;
  if ((argc - 1) % 2 != 0 || !ParseOptions(argc, argv, o) || !(op = ForScenario(o))) {
    std::fprintf(stderr,
                 "usage: grpc_load --target HOST:PORT [--scenario current|children|trust-source|"
                 "invoke] [--concurrency 64] [--seconds 10] [--warmup-seconds 2] [--limit N]\n"
                 "                 [--node-id ID] [--service-name NAME] [--service-port PORT] "
                 "[--service-api-path PATH]\n");
    return 2;
  }
  auto channel = grpc::CreateChannel(o.target, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    std::fprintf(stderr, "grpc_load: cannot connect to %s\n", o.target.c_str());
    return 1;
  }
  Load load(o, channel, std::move(op));
  load.Run();

  std::vector<std::uint32_t> all;
  std::uint64_t errors = 0;
  std::uint64_t ended = 0;
  for (const Slot& s : load.slots()) {
    all.insert(all.end(), s.micros.begin(), s.micros.end());
    errors += s.errors;
    ended += s.ended_in_window;
  }
  std::sort(all.begin(), all.end());
  const double cpu_us = static_cast<double>(load.cpu().count());
  // One line of key=value pairs; latencies in milliseconds, CPU in
  // microseconds per operation.
  std::printf(
      "requests=%zu errors=%llu rps=%.1f p50_ms=%.3f p75_ms=%.3f p90_ms=%.3f p99_ms=%.3f "
      "cpu_ms=%.1f cpu_us_per_op=%.1f\n",
      all.size(), static_cast<unsigned long long>(errors),
      static_cast<double>(all.size()) / o.seconds, Percentile(all, 50), Percentile(all, 75),
      Percentile(all, 90), Percentile(all, 99), cpu_us / 1000.0,
      ended == 0 ? 0.0 : cpu_us / static_cast<double>(ended));
  return errors == 0 ? 0 : 1;
}
