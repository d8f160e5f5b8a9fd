// A programmable in-process `CascadingModule` server on a loopback port for
// tests: it records each call's method and `lang` metadata and answers as the
// test's handler says, or holds a method's calls unanswered until the caller
// cancels them. Also finds loopback ports where nothing listens.
//
// The handler runs on gRPC's threads; every public method may be used from
// any thread while the server runs.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/tovra/svc/cascading/cascading.grpc.pb.h"

namespace qel::testing {

// Its members are compiled once, in fake_cascading_backend.cc: defined here
// they would make each test instantiate the generated service's handlers.
class FakeCascadingBackend final
    : public ::tovra::qel::cascading::CascadingModule::CallbackService {
 public:
  struct Call {
    std::string method;
    // Absent when the call carried no `lang` entry.
    std::optional<std::string> lang;
    // The caller's address ("ipv4:127.0.0.1:port"): one per connection.
    std::string peer;
  };
  // Fills `response` and gives the status of one call.
  using Handler =
      std::function<grpc::Status(const Call& call, const google::protobuf::Message& request,
                                 google::protobuf::Message* response)>;

  // Listens on `listen` ("127.0.0.1:0" picks a free port).
  explicit FakeCascadingBackend(const std::string& listen = "127.0.0.1:0");
  // Calls still held are cancelled.
  ~FakeCascadingBackend() override;

  std::string address() const;

  void SetHandler(Handler handler);
  std::vector<Call> Calls() const;
  // Calls of `method` (its short name) are never answered: they end only
  // when the caller cancels them or their deadline passes.
  void HoldCalls(std::string method);
  // Held calls that ended because the caller cancelled them or gave up.
  int CancelledCalls() const { return cancelled_.load(); }

  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* ctx,
                                 const ::tovra::qel::cascading::PingRequest* req,
                                 ::tovra::qel::cascading::PingResponse* resp) override;
  grpc::ServerUnaryReactor* GetCurrentNode(
      grpc::CallbackServerContext* ctx, const ::tovra::qel::cascading::GetCurrentNodeRequest* req,
      ::tovra::qel::cascading::GetCurrentNodeResponse* resp) override;
  grpc::ServerUnaryReactor* InvokeNodeService(
      grpc::CallbackServerContext* ctx,
      const ::tovra::qel::cascading::InvokeNodeServiceRequest* req,
      ::tovra::qel::cascading::InvokeNodeServiceResponse* resp) override;
  grpc::ServerUnaryReactor* BatchInvokeNodeService(
      grpc::CallbackServerContext* ctx,
      const ::tovra::qel::cascading::BatchInvokeNodeServiceRequest* req,
      ::tovra::qel::cascading::BatchInvokeNodeServiceResponse* resp) override;
  grpc::ServerUnaryReactor* GetInvokeNodeServiceRecords(
      grpc::CallbackServerContext* ctx,
      const ::tovra::qel::cascading::GetInvokeNodeServiceRecordRequest* req,
      ::tovra::qel::cascading::GetInvokeNodeServiceRecordResponse* resp) override;

 private:
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* ctx, std::string method,
                                   const google::protobuf::Message& req,
                                   google::protobuf::Message* resp);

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
std::string DownAddress();

}  // namespace qel::testing
