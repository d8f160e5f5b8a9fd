// The connection to one backend gRPC service and the wrapper every call goes
// through: it puts the caller's language into the call metadata under `lang`,
// gives the call the caller's deadline and retries it only while the channel
// is in TRANSIENT_FAILURE. Calls use gRPC's callback API and resume the
// awaiting coroutine on its own executor, so no thread waits on the backend.
//
// A ClientConn is read-only after construction: any number of coroutines on
// any threads may call through one at once.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/context/context.h"
#include "framework/errors/error.h"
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

class ClientConn {
 public:
  // Starts one attempt of a call on `context`, calling `done` exactly once
  // with the outcome (from any thread).
  using StartFn = std::function<void(std::shared_ptr<grpc::ClientContext> context,
                                     std::function<void(grpc::Status)> done)>;

  ClientConn(Config config, std::shared_ptr<grpc::Channel> channel);

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // The target text the connection was made for.
  const std::string& target() const { return config_.Target; }

  // One unary call of `method` (its full name) through the wrapper.
  // `start_call` is the typed stub's callback-API method, for example
  // `[stub](auto* c, auto* q, auto* r, auto done) { stub->async()->Ping(c, q, r, done); }`.
  // Parameters are taken by value so the coroutine owns them however it is
  // awaited.
  template <class Resp, class Req, class StartCall>
  boost::asio::awaitable<errors::Result<Resp>> Invoke(Context ctx, std::string_view method,
                                                      Req request, StartCall start_call) const {
    std::shared_ptr<Resp> response;
    // Named, not a temporary in the co_await below: GCC 12 destroys a lambda
    // temporary passed to a coroutine inside a co_await expression twice.
    StartFn start = [&](std::shared_ptr<grpc::ClientContext> context,
                        std::function<void(grpc::Status)> done) {
      // Each attempt answers into a fresh message that the gRPC callback
      // co-owns, so nothing it writes to can go away under it.
      auto attempt_response = std::make_shared<Resp>();
      response = attempt_response;
      grpc::ClientContext* raw_context = context.get();
      start_call(raw_context, &request, attempt_response.get(),
                 [context = std::move(context), attempt_response,
                  done = std::move(done)](grpc::Status s) { done(std::move(s)); });
    };
    grpc::Status status = co_await Call(std::move(ctx), method, std::move(start));
    errors::Result<Resp> result;
    if (status.ok()) {
      result.value = std::move(*response);
    } else {
      result.error = StatusError(std::move(status));
    }
    co_return result;
  }

  // The wrapper itself over a type-erased attempt: metadata, deadline, retry
  // decision, pause and log lines. Gives the last attempt's status.
  boost::asio::awaitable<grpc::Status> Call(Context ctx, std::string_view method,
                                            StartFn start) const;

 private:
  Config config_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Creates the connection for `config.Target` from `options` in their order,
// then plaintext transport when `config.Insecure`. Opens nothing yet: the
// channel connects on its first call and reconnects by itself. Fails with
// "create grpc connection failed: ..." when no transport security is chosen.
errors::Result<std::shared_ptr<ClientConn>> Dial(const Config& config,
                                                 const std::vector<DialOption>& options);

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
