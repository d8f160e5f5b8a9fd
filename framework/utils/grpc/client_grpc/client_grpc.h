// The connection to one backend gRPC service and the wrapper every call goes
// through: it puts the caller's language into the call metadata under `lang`,
// gives the call the caller's deadline and retries it only while the channel
// is in TRANSIENT_FAILURE. No thread waits on any one call: a call made from
// a coroutine on a loop::EventLoop (the server's loops) completes on that
// loop's own completion queue and resumes there, on the thread that sent it;
// a call from any other executor completes on the connection's queue, which
// a thread of its own polls (started on the first such call), and resumes
// the coroutine on its executor.
//
// The connection is one channel per lane, each with a TCP connection of its
// own, and a loop always calls through the same lane (its index modulo the
// number of lanes; calls off the loops take lane 0). With a lane per loop a
// backend connection is written, read and parsed by one thread only: loops
// sharing one channel contend for its transport, and gRPC then hands the
// loser's part (often the reading) to its executor threads, one more
// hand-over per answer.
//
// Any coroutines on any threads may call through one ClientConn at once: its
// settings never change and its list of calls out is kept under a mutex.
// Callers keep the connection alive while they await its calls.
#pragma once

#include <absl/functional/function_ref.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/context/context.h"
#include "framework/errors/error.h"
#include "framework/loop/loop.h"
#include "framework/utils/grpc/client_grpc/config.h"
#include "framework/utils/grpc/client_grpc/status_error.h"

namespace qel::client_grpc {

// Adjusts the channel arguments before the connection is created.
using DialOption = std::function<void(grpc::ChannelArguments&)>;

// Every call on the connection fails with ResourceExhausted when its answer is
// larger than `bytes` (values beyond the channel's int range are capped).
DialOption WithMaxCallRecvMsgSize(int64_t bytes);
// Every call on the connection fails with ResourceExhausted when its request
// is larger than `bytes`.
DialOption WithMaxCallSendMsgSize(int64_t bytes);
// After a lost connection the channel tries again first after `initial`, then
// after growing pauses of at most `max` (gRPC's own ceiling is 120 s, so a
// backend that returns could stay unused for minutes).
DialOption WithReconnectBackoff(std::chrono::milliseconds initial, std::chrono::milliseconds max);

// One attempt of a unary call, in flight on a completion queue (its loop's
// or its connection's). Whoever polls that queue takes it back when gRPC
// reports the outcome; it then resumes the awaiting coroutine on that
// coroutine's executor.
class PendingCall : public loop::Completion {
 public:

  // Resumes the coroutine that waits for the call, handing the call back.
  struct Resume {
    virtual ~Resume() = default;
    virtual void operator()(std::unique_ptr<PendingCall> call) = 0;
  };

  grpc::ClientContext context;
  // The outcome, set by gRPC before the call comes back.
  grpc::Status status;
  // Sizes of the request and of the answer received, for the call's span.
  virtual size_t RequestBytes() const = 0;
  virtual size_t ResponseBytes() const = 0;

 protected:
  // Starts the call on `cq`, with Tag() as its completion tag.
  virtual void Start(grpc::CompletionQueue* cq) = 0;

 private:
  friend class ClientConn;
  // Hands the finished call to the awaiting coroutine.
  void Complete(bool ok) override;
  void Cancel() override { context.TryCancel(); }
  std::unique_ptr<Resume> resume_;
  // Keeps the awaiting coroutine's event loop running while the call is out.
  boost::asio::any_io_executor executor_;
  // Links of the connection's list of calls in flight.
  PendingCall* prev_ = nullptr;
  PendingCall* next_ = nullptr;
};

// The size of a message: a protobuf message's encoded size, or the length of
// a raw byte buffer.
template <class M>
size_t Bytes(const M& m) {
  if constexpr (requires { m.ByteSizeLong(); }) {
    return m.ByteSizeLong();
  } else {
    return m.Length();
  }
}

// A unary call of a typed stub, answering into its own message.
// `start_call(context, request, cq)` is the stub's PrepareAsync method.
template <class Req, class Resp, class StartCall>
class UnaryCall final : public PendingCall {
 public:
  UnaryCall(const Req& request, const StartCall& start_call)
      : request_(request), start_call_(start_call) {}

  Resp response;
  size_t RequestBytes() const override { return Bytes(request_); }
  size_t ResponseBytes() const override { return Bytes(response); }

 protected:
  void Start(grpc::CompletionQueue* cq) override {
    reader_ = start_call_(&context, request_, cq);
    reader_->StartCall();
    reader_->Finish(&response, &status, Tag());
  }

 private:
  const Req& request_;
  const StartCall& start_call_;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader_;
};

class ClientConn {
 public:
  // Makes a fresh attempt, not started yet.
  using MakeAttempt = absl::FunctionRef<std::unique_ptr<PendingCall>()>;

  // `channels`: the lanes, at least one.
  ClientConn(Config config, std::vector<std::shared_ptr<grpc::Channel>> channels);
  // Cancels the calls still in flight and waits until gRPC has given each
  // back, so no call outlives the connection.
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // The lane of the calling thread: its loop's, or 0 off the loops.
  size_t Lane() const;
  size_t LaneOf(const loop::EventLoop& loop) const { return loop.index() % channels_.size(); }
  size_t lanes() const { return channels_.size(); }
  // The channel of the calling thread's lane, or of `lane`.
  const std::shared_ptr<grpc::Channel>& channel() const { return channels_[Lane()]; }
  const std::shared_ptr<grpc::Channel>& channel(size_t lane) const { return channels_[lane]; }
  // The target text the connection was made for.
  const std::string& target() const { return config_.Target; }

  // One unary call of `method` (its full name) through the wrapper.
  // `start_call` is the typed stub's PrepareAsync method, for example
  // `[stub](auto* c, const auto& q, auto* cq) { return stub->PrepareAsyncPing(c, q, cq); }`.
  // Parameters are taken by value so the coroutine owns them however it is
  // awaited.
  template <class Resp, class Req, class StartCall>
  boost::asio::awaitable<errors::Result<Resp>> Invoke(Context ctx, std::string_view method,
                                                      Req request, StartCall start_call) const {
    using Attempt = UnaryCall<Req, Resp, StartCall>;
    // Named, not a temporary in the co_await below: GCC 12 destroys a lambda
    // temporary passed to a coroutine inside a co_await expression twice.
    auto make = [&]() -> std::unique_ptr<PendingCall> {
      return std::make_unique<Attempt>(request, start_call);
    };
    std::unique_ptr<PendingCall> last = co_await Call(std::move(ctx), method, make);
    errors::Result<Resp> result;
    if (last->status.ok()) {
      result.value = std::move(static_cast<Attempt&>(*last).response);
    } else {
      result.error = StatusError(std::move(last->status));
    }
    co_return result;
  }

  // The wrapper itself over type-erased attempts: metadata, deadline, retry
  // decision, pause and log lines. Gives back the last attempt, its status
  // set.
  boost::asio::awaitable<std::unique_ptr<PendingCall>> Call(Context ctx, std::string_view method,
                                                            MakeAttempt make) const;

 private:
  // Sends `call` and resumes with it once gRPC has given it back.
  boost::asio::awaitable<std::unique_ptr<PendingCall>> Run(std::unique_ptr<PendingCall> call) const;
  // Takes the finished calls off the connection's queue until it shuts down.
  void Poll() const;
  // Starts the thread that runs Poll, once.
  void StartPoller() const;
  // After a failed call on a loop: unless the channel is ready, keeps that
  // loop polling gRPC until it is, so a backend that returns is connected to
  // at once rather than at the next call or ping (loop.h).
  void WatchConnection() const;
  void Link(PendingCall* call) const;
  void Unlink(PendingCall* call) const;

  Config config_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  // Calls made off the server's loops complete here. One thread polls it, so
  // such a call costs one hand-over to the awaiting coroutine's event loop.
  mutable grpc::CompletionQueue cq_;
  mutable std::mutex mu_;
  // The calls out on cq_.
  mutable PendingCall* in_flight_ = nullptr;
  mutable std::once_flag poller_once_;
  mutable std::thread poller_;
  // Per lane, set while a loop watches the lane's channel state; shared with
  // the watch, which may outlive the connection.
  std::vector<std::shared_ptr<std::atomic<bool>>> watched_;
};

// The transport of a connection: plaintext when `config.Insecure`, else TLS
// verified against `config.CaFile` (or the system's trust store), with the
// client certificate of `config.CertFile`/`KeyFile` when set. Reads the
// files; fails when one cannot be read or fails its checks (tls.h).
errors::Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(const Config& config);

// Creates the connection for `config.Target` from `options` in their order,
// with the transport of ChannelCredentials, and `lanes` channels (0: one per
// CPU, at most 16). Opens nothing yet: the channel
// connects on its first call and reconnects by itself. Fails with "create
// grpc connection failed: ..." when the transport cannot be set up.
errors::Result<std::shared_ptr<ClientConn>> Dial(const Config& config,
                                                 const std::vector<DialOption>& options,
                                                 size_t lanes = 0);

// Dials and builds the typed client `T` on the connection with `new_client`.
template <class T>
errors::Result<T> NewClient(const Config& config,
                            const std::function<T(std::shared_ptr<ClientConn>)>& new_client,
                            const std::vector<DialOption>& options = {}) {
  errors::Result<std::shared_ptr<ClientConn>> conn = Dial(config, options);
  if (!conn.ok()) return {T{}, conn.error};
  return {new_client(std::move(conn.value)), errors::Error()};
}

}  // namespace qel::client_grpc
