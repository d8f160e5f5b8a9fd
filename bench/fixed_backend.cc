// A CascadingModule backend for the load benchmark whose own work per call is
// as small as it can be: every answer is copied from a message built once at
// start, so what a benchmark measures is the caller, not the backend.
//
// It serves the calls the benchmarked routes make: the current node (the root,
// with its meta, so the audit views work), a page of N children with their
// connect contracts, the children count, a page of M trust contracts from the
// current node to M peers, the contracts named by a contract-id filter, the
// count, the nodes named by an id filter, and a fixed remote answer for
// InvokeNodeService. Every other method answers UNIMPLEMENTED.
//
// With --delay-ms D every answer leaves D milliseconds after its call came,
// as a backend that takes its time would answer; no thread waits per call
// (one thread sends the due answers in the order they came), so thousands
// can be pending at once.
//
// Usage: fixed_backend --listen HOST:PORT [--children 20] [--contracts 50] [--delay-ms 0]
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "api/tovra/svc/cascading/cascading.grpc.pb.h"

namespace {

namespace pb = ::tovra::qel::cascading;

struct Options {
  std::string listen;
  int children = 20;
  int contracts = 50;
  int delay_ms = 0;
};

// Finishes calls a fixed time after they came. Every call waits as long, so
// the order they come in is the order they are due.
class Delayer {
 public:
  explicit Delayer(std::chrono::milliseconds delay) : delay_(delay) {
    if (delay_.count() > 0) thread_ = std::thread([this] { Run(); });
  }
  ~Delayer() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void Finish(grpc::ServerUnaryReactor* reactor) {
    if (delay_.count() == 0) {
      reactor->Finish(grpc::Status::OK);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      due_.emplace_back(std::chrono::steady_clock::now() + delay_, reactor);
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto [at, reactor] = due_.front();
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      due_.pop_front();
      lock.unlock();
      reactor->Finish(grpc::Status::OK);
      lock.lock();
    }
    for (const auto& [at, reactor] : due_) reactor->Finish(grpc::Status::OK);
  }

  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, grpc::ServerUnaryReactor*>> due_;
  bool stop_ = false;
  std::thread thread_;
};

std::string Id(std::string_view prefix, int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", i);
  return std::string(prefix) + buf;
}

pb::CascadingNode Node(const std::string& id, const std::string& parent, int level,
                       const std::string& contract_id, int i) {
  pb::CascadingNode n;
  n.set_id(id);
  n.set_is_root(parent.empty());
  n.set_level(level);
  n.set_parent_node_id(parent);
  n.set_contract_id(contract_id);
  pb::CascadingNodeMeta* meta = n.mutable_meta();
  meta->set_address("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  meta->set_name("node " + id);
  meta->set_port("8443");
  meta->set_realm(id + ".example");
  n.mutable_create_at()->set_seconds(1700000000 + i);
  n.mutable_communicate_at()->set_seconds(1700003600 + i);
  n.set_online_status(true);
  return n;
}

pb::NodeContract Contract(const std::string& id, pb::ContractType type, pb::ContractStatus status,
                          const pb::CascadingNode& source, const pb::CascadingNode& target, int i) {
  pb::NodeContract c;
  c.set_id(id);
  c.set_source_node_id(source.id());
  c.set_target_node_id(target.id());
  *c.mutable_target_node_meta() = target.meta();
  c.set_contract_type(type);
  c.set_contract_status(status);
  c.set_apply_message("apply " + id);
  c.set_accept_message("accept " + id);
  c.mutable_create_at()->set_seconds(1700000000 + i);
  c.mutable_approved_at()->set_seconds(1700000060 + i);
  return c;
}

// The fixed data and the answers made from it; read-only once built.
struct Data {
  pb::GetCurrentNodeResponse current;
  pb::GetCurrentNodeChildrenNodesResponse children;
  pb::CountCurrentNodeChildrenNodesResponse children_count;
  // The trust page answered when no contract id is asked for.
  pb::QueryContractsResponse trust_page;
  pb::CountContractsResponse trust_count;
  pb::InvokeNodeServiceResponse invoke;
  pb::PingResponse ping;
  std::unordered_map<std::string, pb::CascadingNode> nodes;
  std::unordered_map<std::string, pb::NodeContract> contracts;

  Data(int n_children, int n_contracts) {
    const std::string root_id = "node-0000";
    pb::CascadingNode root = Node(root_id, "", 1, "", 0);
    root.set_is_current(true);
    nodes[root_id] = root;
    current.set_node_id(root_id);
    *current.mutable_node_detail() = root;

    for (int i = 1; i <= n_children; ++i) {
      const std::string id = Id("child-", i);
      const std::string contract_id = Id("contract-c-", i);
      pb::CascadingNode child = Node(id, root_id, 2, contract_id, i);
      children.add_children_node_ids(id);
      (*children.mutable_node_details())[id] = child;
      contracts[contract_id] =
          Contract(contract_id, pb::ConnectToParentNode, pb::COMPLETED, child, root, i);
      nodes[id] = std::move(child);
    }
    children.set_count(n_children);
    children.set_total(n_children);
    children_count.set_total(n_children);

    for (int i = 1; i <= n_contracts; ++i) {
      const std::string id = Id("peer-", i);
      const std::string contract_id = Id("contract-t-", i);
      pb::CascadingNode peer = Node(id, root_id, 2, Id("contract-p-", i), 1000 + i);
      pb::NodeContract c =
          Contract(contract_id, pb::CrossNodeTrust, pb::COMPLETED, root, peer, 1000 + i);
      c.add_audit_node_ids(root_id);
      *trust_page.add_contracts() = c;
      contracts[contract_id] = std::move(c);
      nodes[id] = std::move(peer);
    }
    trust_page.set_total(n_contracts);
    trust_page.set_count(n_contracts);
    trust_count.set_total(n_contracts);

    pb::InvokeResponseOfHttp http;
    http.set_http_status("200 OK");
    http.set_http_code(200);
    (*http.mutable_http_header())["X-Remote-Node"] = "fixed";
    http.set_http_body(R"({"ok":true,"from":"fixed backend"})");
    invoke.set_invoke_id("invoke-0001");
    invoke.mutable_response()->mutable_response()->PackFrom(http);
    invoke.mutable_summary()->mutable_invoke_cost()->set_nanos(1000);
    invoke.mutable_summary()->mutable_total_cost()->set_nanos(2000);
    ping.set_message("pong");
  }
};

class FixedService final : public pb::CascadingModule::CallbackService {
 public:
  FixedService(const Data& data, Delayer& delayer) : data_(data), delayer_(delayer) {}

  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* ctx, const pb::PingRequest*,
                                 pb::PingResponse* resp) override {
    *resp = data_.ping;
    return Done(ctx);
  }

  grpc::ServerUnaryReactor* GetCurrentNode(grpc::CallbackServerContext* ctx,
                                           const pb::GetCurrentNodeRequest* req,
                                           pb::GetCurrentNodeResponse* resp) override {
    if (req->details_required()) {
      *resp = data_.current;
    } else {
      resp->set_node_id(data_.current.node_id());
    }
    return Done(ctx);
  }

  grpc::ServerUnaryReactor* GetCurrentNodeChildrenNodes(
      grpc::CallbackServerContext* ctx, const pb::GetCurrentNodeChildrenNodesRequest*,
      pb::GetCurrentNodeChildrenNodesResponse* resp) override {
    *resp = data_.children;
    return Done(ctx);
  }

  grpc::ServerUnaryReactor* CountCurrentNodeChildrenNodes(
      grpc::CallbackServerContext* ctx, const pb::CountCurrentNodeChildrenNodesRequest*,
      pb::CountCurrentNodeChildrenNodesResponse* resp) override {
    *resp = data_.children_count;
    return Done(ctx);
  }

  grpc::ServerUnaryReactor* QueryContracts(grpc::CallbackServerContext* ctx,
                                           const pb::QueryContractsRequest* req,
                                           pb::QueryContractsResponse* resp) override {
    const auto& ids = req->filter_option().contract_id_filters();
    if (ids.empty()) {
      *resp = data_.trust_page;
      return Done(ctx);
    }
    for (const std::string& id : ids) {
      auto it = data_.contracts.find(id);
      if (it != data_.contracts.end()) *resp->add_contracts() = it->second;
    }
    resp->set_count(resp->contracts_size());
    resp->set_total(resp->contracts_size());
    return Done(ctx);
  }

  grpc::ServerUnaryReactor* CountContracts(grpc::CallbackServerContext* ctx,
                                           const pb::CountContractsRequest*,
                                           pb::CountContractsResponse* resp) override {
    *resp = data_.trust_count;
    return Done(ctx);
  }

  grpc::ServerUnaryReactor* QueryNodes(grpc::CallbackServerContext* ctx,
                                       const pb::QueryNodesRequest* req,
                                       pb::QueryNodesResponse* resp) override {
    for (const std::string& id : req->filter_option().id_filters()) {
      auto it = data_.nodes.find(id);
      if (it != data_.nodes.end()) *resp->add_nodes() = it->second;
    }
    return Done(ctx);
  }

  grpc::ServerUnaryReactor* InvokeNodeService(grpc::CallbackServerContext* ctx,
                                              const pb::InvokeNodeServiceRequest*,
                                              pb::InvokeNodeServiceResponse* resp) override {
    *resp = data_.invoke;
    return Done(ctx);
  }

 private:
  grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* ctx) {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    delayer_.Finish(reactor);
    return reactor;
  }

  const Data& data_;
  Delayer& delayer_;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--listen") {
      o.listen = value;
    } else if (flag == "--children") {
      o.children = std::atoi(value);
    } else if (flag == "--contracts") {
      o.contracts = std::atoi(value);
    } else if (flag == "--delay-ms") {
      o.delay_ms = std::atoi(value);
    } else {
      return false;
    }
  }
  return !o.listen.empty() && o.children >= 0 && o.contracts >= 0 && o.delay_ms >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Answers must cost almost nothing: no lock-order check on gRPC's mutexes.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  Options o;
  if ((argc - 1) % 2 != 0 || !ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: fixed_backend --listen HOST:PORT [--children 20] [--contracts 50] "
                 "[--delay-ms 0]\n");
    return 2;
  }
  // Blocked before gRPC starts its threads, so they all inherit the mask and
  // the signal reaches the sigwait below (Shutdown is not async-signal-safe).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const Data data(o.children, o.contracts);
  Delayer delayer{std::chrono::milliseconds(o.delay_ms)};
  FixedService service(data, delayer);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(o.listen, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "fixed_backend: cannot listen on %s\n", o.listen.c_str());
    return 1;
  }
  std::fprintf(stderr, "fixed_backend: listening on %s (%d children, %d contracts, %d ms)\n",
               o.listen.c_str(), o.children, o.contracts, o.delay_ms);
  int sig = 0;
  sigwait(&set, &sig);
  server->Shutdown();
  return 0;
}
