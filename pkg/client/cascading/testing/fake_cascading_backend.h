// A programmable in-process `CascadingModule` server on a loopback port for
// tests: it records each call's method and `lang` metadata and answers as the
// test's handler says, or holds a method's calls unanswered until the caller
// cancels them. Also finds loopback ports where nothing listens.
//
// The handler runs on gRPC's threads; every public method may be used from
// any thread while the server runs.
#pragma once

#include <arpa/inet.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/tovra/svc/cascading/cascading.grpc.pb.h"

namespace qel::testing {

class FakeCascadingBackend final
    : public ::tovra::qel::cascading::CascadingModule::CallbackService {
 public:
  struct Call {
    std::string method;
    // Absent when the call carried no `lang` entry.
    std::optional<std::string> lang;
  };
  // Fills `response` and gives the status of one call.
  using Handler =
      std::function<grpc::Status(const Call& call, const google::protobuf::Message& request,
                                 google::protobuf::Message* response)>;

  FakeCascadingBackend() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // Calls still held are cancelled.
  ~FakeCascadingBackend() override { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Calls of `method` (its short name) are never answered: they end only
  // when the caller cancels them or their deadline passes.
  void HoldCalls(std::string method) {
    std::lock_guard<std::mutex> lock(mu_);
    held_method_ = std::move(method);
  }
  // Held calls that ended because the caller cancelled them or gave up.
  int CancelledCalls() const { return cancelled_.load(); }

  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* ctx,
                                 const ::tovra::qel::cascading::PingRequest* req,
                                 ::tovra::qel::cascading::PingResponse* resp) override {
    return Answer(ctx, "Ping", *req, resp);
  }
  grpc::ServerUnaryReactor* GetCurrentNode(
      grpc::CallbackServerContext* ctx, const ::tovra::qel::cascading::GetCurrentNodeRequest* req,
      ::tovra::qel::cascading::GetCurrentNodeResponse* resp) override {
    return Answer(ctx, "GetCurrentNode", *req, resp);
  }
  grpc::ServerUnaryReactor* InvokeNodeService(
      grpc::CallbackServerContext* ctx,
      const ::tovra::qel::cascading::InvokeNodeServiceRequest* req,
      ::tovra::qel::cascading::InvokeNodeServiceResponse* resp) override {
    return Answer(ctx, "InvokeNodeService", *req, resp);
  }
  grpc::ServerUnaryReactor* BatchInvokeNodeService(
      grpc::CallbackServerContext* ctx,
      const ::tovra::qel::cascading::BatchInvokeNodeServiceRequest* req,
      ::tovra::qel::cascading::BatchInvokeNodeServiceResponse* resp) override {
    return Answer(ctx, "BatchInvokeNodeService", *req, resp);
  }
  grpc::ServerUnaryReactor* GetInvokeNodeServiceRecords(
      grpc::CallbackServerContext* ctx,
      const ::tovra::qel::cascading::GetInvokeNodeServiceRecordRequest* req,
      ::tovra::qel::cascading::GetInvokeNodeServiceRecordResponse* resp) override {
    return Answer(ctx, "GetInvokeNodeServiceRecords", *req, resp);
  }

 private:
  // A call left unanswered; gRPC reports its cancellation and then frees it.
  class HeldCall final : public grpc::ServerUnaryReactor {
   public:
    explicit HeldCall(std::atomic<int>* cancelled) : cancelled_(cancelled) {}
    void OnCancel() override {
      cancelled_->fetch_add(1);
      Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }

   private:
    std::atomic<int>* cancelled_;
  };

  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* ctx, std::string method,
                                   const google::protobuf::Message& req,
                                   google::protobuf::Message* resp) {
    Call call{std::move(method), std::nullopt};
    auto it = ctx->client_metadata().find("lang");
    if (it != ctx->client_metadata().end()) call.lang.emplace(it->second.data(), it->second.size());
    Handler handler;
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(call);
      handler = handler_;
      hold = call.method == held_method_;
    }
    if (hold) return new HeldCall(&cancelled_);
    grpc::Status status = handler ? handler(call, req, resp) : grpc::Status::OK;
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Call> calls_;
  std::string held_method_;
  std::atomic<int> cancelled_{0};
};

// A loopback address with no listener: a channel to it goes to
// TRANSIENT_FAILURE on its first call.
inline std::string DownAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace qel::testing
