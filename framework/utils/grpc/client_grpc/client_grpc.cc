#include "framework/utils/grpc/client_grpc/client_grpc.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>

#include "framework/log/process_log.h"

namespace qel::client_grpc {
namespace asio = boost::asio;

namespace {

int ClampToInt(int64_t bytes) {
  return static_cast<int>(std::clamp<int64_t>(bytes, 0, std::numeric_limits<int>::max()));
}

// gRPC aborts the process on a metadata value outside printable ASCII, and the
// language can come from a request header, so such bytes are left out.
std::string MetadataSafe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c >= 0x20 && c <= 0x7e) out.push_back(c);
  }
  return out;
}

// gRPC measures deadlines on its own clock; the wall clock is the one both
// sides convert exactly.
std::chrono::system_clock::time_point ToSystemClock(Context::Clock::time_point deadline) {
  auto remaining = deadline - Context::Clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining);
}

// Starts one attempt and resumes the awaiting coroutine on its own executor
// once gRPC reports the outcome on one of its threads.
asio::awaitable<grpc::Status> AwaitAttempt(const ClientConn::StartFn& start,
                                           std::shared_ptr<grpc::ClientContext> context) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(grpc::Status)>(
      [&start, context = std::move(context)](auto handler) mutable {
        using Handler = decltype(handler);
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        // gRPC wants a copyable callback; the handler is move-only.
        auto holder = std::make_shared<std::optional<Handler>>(std::move(handler));
        start(std::move(context), [executor, holder](grpc::Status status) {
          asio::post(executor, [holder, status = std::move(status)]() mutable {
            Handler h = std::move(**holder);
            holder->reset();
            std::move(h)(std::move(status));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

DialOption WithMaxCallRecvMsgSize(int64_t bytes) {
  return
      [bytes](grpc::ChannelArguments& args) { args.SetMaxReceiveMessageSize(ClampToInt(bytes)); };
}

DialOption WithMaxCallSendMsgSize(int64_t bytes) {
  return [bytes](grpc::ChannelArguments& args) { args.SetMaxSendMessageSize(ClampToInt(bytes)); };
}

ClientConn::ClientConn(Config config, std::shared_ptr<grpc::Channel> channel)
    : config_(std::move(config)), channel_(std::move(channel)) {}

asio::awaitable<grpc::Status> ClientConn::Call(Context ctx, std::string_view method,
                                               StartFn start) const {
  const std::string language = MetadataSafe(ctx.language().value_or(""));
  // Only failures log; their attributes are made when one does.
  auto call_attrs = [&] {
    return std::vector<log::Attr>{
        {"target", config_.Target}, {"method", std::string(method)}, {"language", language}};
  };
  const int64_t attempts = std::max<int64_t>(config_.Retry.Retries, 1);
  auto executor = co_await asio::this_coro::executor;

  grpc::Status status;
  for (int64_t i = 0; i < attempts; ++i) {
    if (ctx.Cancelled()) {
      // Nobody waits for the answer any more: skip the network round trip.
      status = grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
    } else {
      auto context = std::make_shared<grpc::ClientContext>();
      context->AddMetadata("lang", language);
      if (ctx.deadline()) context->set_deadline(ToSystemClock(*ctx.deadline()));
      status = co_await AwaitAttempt(start, std::move(context));
    }
    if (status.ok() || channel_->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) {
      co_return status;
    }

    std::vector<log::Attr> attrs = call_attrs();
    attrs.push_back({"error", GrpcStatusError(status).Text()});
    log::Warn("the grpc invoke failure because transport failure", attrs);

    if (!ctx.Done()) {
      auto until = Context::Clock::now() +
                   std::chrono::duration_cast<Context::Clock::duration>(config_.Retry.Interval);
      if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
      asio::steady_timer pause(executor, until);
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ctx.Done()) {
      log::Error("context is done, retry is terminated");
      co_return status;
    }

    attrs = call_attrs();
    attrs.push_back({"retry", std::to_string(i)});
    log::Info("retry invoke the grpc server ...", attrs);
  }
  co_return status;
}

errors::Result<std::shared_ptr<ClientConn>> Dial(const Config& config,
                                                 const std::vector<DialOption>& options) {
  if (!config.Insecure) {
    // Only plaintext connections are built; a channel without credentials
    // would never carry a call.
    return {nullptr, errors::Error::Wrap("create grpc connection failed: no transport security set",
                                         errors::Error::New("no transport security set"))};
  }
  grpc::ChannelArguments args;
  for (const DialOption& option : options) option(args);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(config.Target, grpc::InsecureChannelCredentials(), args);
  if (!channel) {
    return {nullptr, errors::Error::New("create grpc connection failed: channel not created")};
  }
  return {std::make_shared<ClientConn>(config, std::move(channel)), errors::Error()};
}

}  // namespace qel::client_grpc
