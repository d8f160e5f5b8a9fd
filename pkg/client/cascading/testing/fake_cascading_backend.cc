/*
 * Serves the cascading service inside the test process. The overridden methods all pass through
 * Answer, which records the call and then either runs the test's handler or returns a reactor that
 * stays open until the call is cancelled. The handler, the call list and the held method's name
 * are shared between test and gRPC threads under one mutex; the count of cancelled calls is
 * atomic. DownAddress stands apart and needs no server.
 */
#include "pkg/client/cascading/testing/fake_cascading_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace qel::testing {

namespace cascading = ::tovra::qel::cascading;

namespace {

// A call left unanswered; gRPC reports its cancellation and then frees it.
class HeldCall final : public grpc::ServerUnaryReactor {
 public:
  // Points at the backend's counter, so the backend must outlive the reactor.
  explicit HeldCall(std::atomic<int>* cancelled) : cancelled_(cancelled) {}
  // Finish is needed even after a cancellation: without it OnDone would not come and the object
  // would leak. A client sees its own cancellation without waiting for this callback, so the count
  // can lag behind the caller.
  void OnCancel() override {
    cancelled_->fetch_add(1);
    Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override { delete this; }

 private:
  std::atomic<int>* cancelled_;
};

}  // namespace

FakeCascadingBackend::FakeCascadingBackend(const std::string& listen) {
  grpc::ServerBuilder builder;
  // port_ is filled in by BuildAndStart, not here.
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
}

FakeCascadingBackend::~FakeCascadingBackend() {
  // A deadline of now cancels open calls at once; with no deadline, Shutdown would wait for held
  // calls that nobody finishes.
  server_->Shutdown(std::chrono::system_clock::now());
}

std::string FakeCascadingBackend::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// A call that has already copied the old handler still runs it.
void FakeCascadingBackend::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<FakeCascadingBackend::Call> FakeCascadingBackend::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// One method is held at a time; a new name replaces the old, but calls already held stay held.
void FakeCascadingBackend::HoldCalls(std::string method) {
  std::lock_guard<std::mutex> lock(mu_);
  held_method_ = std::move(method);
}

grpc::ServerUnaryReactor* FakeCascadingBackend::Ping(grpc::CallbackServerContext* ctx,
                                                     const cascading::PingRequest* req,
                                                     cascading::PingResponse* resp) {
  return Answer(ctx, "Ping", *req, resp);
}

grpc::ServerUnaryReactor* FakeCascadingBackend::GetCurrentNode(
    grpc::CallbackServerContext* ctx, const cascading::GetCurrentNodeRequest* req,
    cascading::GetCurrentNodeResponse* resp) {
  return Answer(ctx, "GetCurrentNode", *req, resp);
}

grpc::ServerUnaryReactor* FakeCascadingBackend::InvokeNodeService(
    grpc::CallbackServerContext* ctx, const cascading::InvokeNodeServiceRequest* req,
    cascading::InvokeNodeServiceResponse* resp) {
  return Answer(ctx, "InvokeNodeService", *req, resp);
}

grpc::ServerUnaryReactor* FakeCascadingBackend::BatchInvokeNodeService(
    grpc::CallbackServerContext* ctx, const cascading::BatchInvokeNodeServiceRequest* req,
    cascading::BatchInvokeNodeServiceResponse* resp) {
  return Answer(ctx, "BatchInvokeNodeService", *req, resp);
}

grpc::ServerUnaryReactor* FakeCascadingBackend::GetInvokeNodeServiceRecords(
    grpc::CallbackServerContext* ctx, const cascading::GetInvokeNodeServiceRecordRequest* req,
    cascading::GetInvokeNodeServiceRecordResponse* resp) {
  return Answer(ctx, "GetInvokeNodeServiceRecords", *req, resp);
}

grpc::ServerUnaryReactor* FakeCascadingBackend::Answer(grpc::CallbackServerContext* ctx,
                                                       std::string method,
                                                       const google::protobuf::Message& req,
                                                       google::protobuf::Message* resp) {
  Call call{std::move(method), std::nullopt, ctx->peer()};
  auto it = ctx->client_metadata().find("lang");
  // A gRPC string_ref need not end in a null character, so the length is passed along.
  if (it != ctx->client_metadata().end()) call.lang.emplace(it->second.data(), it->second.size());
  Handler handler;
  bool hold = false;
  {
    // The handler is copied and later run outside the lock, so it may itself call SetHandler or
    // Calls without a deadlock. The call is recorded before its answer, so a client that has its
    // answer will find the call in Calls().
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    handler = handler_;
    hold = call.method == held_method_;
  }
  if (hold) return new HeldCall(&cancelled_);
  // Without a handler the call succeeds with an empty response.
  grpc::Status status = handler ? handler(call, req, resp) : grpc::Status::OK;
  // The context owns this reactor, so unlike HeldCall it is not deleted here.
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

std::string DownAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one, which getsockname then reads back.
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
