#include "framework/utils/grpc/client_grpc/client_grpc.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <pthread.h>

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
#include "framework/metrics/metrics.h"
#include "framework/utils/grpc/client_grpc/attempt_trace.h"
#include "framework/tls/tls.h"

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

// The most lanes Dial makes by itself.
constexpr size_t kMaxLanes = 16;

// How long one connection watch lasts before it is renewed: also how much
// longer a loop's stop can take while the backend is unreachable.
constexpr std::chrono::milliseconds kWatchPeriod{100};

// Keeps a loop polling while the channel is not ready. gRPC makes progress on
// a connection, its reconnection included, only while some thread polls a
// completion queue, and calls that fail at once leave nothing out for the
// loops to poll for. The watch is such an operation, renewed on the loop that
// took it back until the channel is ready (or the loop ends).
class ConnectionWatch final : public loop::Completion {
 public:
  ConnectionWatch(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<std::atomic<bool>> on)
      : channel_(std::move(channel)), on_(std::move(on)) {}

  void Start(loop::EventLoop& loop) {
    loop.Started(this);
    channel_->NotifyOnStateChange(channel_->GetState(true),
                                  std::chrono::system_clock::now() + kWatchPeriod, loop.Queue(),
                                  Tag());
  }

  void Complete(bool /*ok*/) override {
    std::unique_ptr<ConnectionWatch> self(this);
    loop::EventLoop* loop = loop::EventLoop::Current();
    if (!cancelled_ && loop != nullptr && channel_->GetState(true) != GRPC_CHANNEL_READY) {
      self.release()->Start(*loop);
      return;
    }
    on_->store(false);
  }

  // A state watch cannot be cancelled: it comes back at the end of its period.
  void Cancel() override { cancelled_ = true; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<std::atomic<bool>> on_;
  bool cancelled_ = false;
};

}  // namespace

DialOption WithMaxCallRecvMsgSize(int64_t bytes) {
  return
      [bytes](grpc::ChannelArguments& args) { args.SetMaxReceiveMessageSize(ClampToInt(bytes)); };
}

DialOption WithMaxCallSendMsgSize(int64_t bytes) {
  return [bytes](grpc::ChannelArguments& args) { args.SetMaxSendMessageSize(ClampToInt(bytes)); };
}

DialOption WithReconnectBackoff(std::chrono::milliseconds initial, std::chrono::milliseconds max) {
  return [initial, max](grpc::ChannelArguments& args) {
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, ClampToInt(initial.count()));
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, ClampToInt(max.count()));
  };
}

ClientConn::ClientConn(Config config, std::vector<std::shared_ptr<grpc::Channel>> channels)
    : config_(std::move(config)), channels_(std::move(channels)) {
  for (size_t i = 0; i < channels_.size(); ++i) {
    watched_.push_back(std::make_shared<std::atomic<bool>>(false));
  }
}

size_t ClientConn::Lane() const {
  const loop::EventLoop* loop = loop::EventLoop::Current();
  return loop == nullptr ? 0 : LaneOf(*loop);
}

void ClientConn::WatchConnection() const {
  // Off the loops the connection's poller thread polls all the time.
  loop::EventLoop* loop = loop::EventLoop::Current();
  if (loop == nullptr) return;
  const size_t lane = LaneOf(*loop);
  if (channels_[lane]->GetState(false) == GRPC_CHANNEL_READY) return;
  if (watched_[lane]->exchange(true)) return;
  (new ConnectionWatch(channels_[lane], watched_[lane]))->Start(*loop);
}

ClientConn::~ClientConn() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (PendingCall* call = in_flight_; call != nullptr; call = call->next_) {
      call->context.TryCancel();
    }
  }
  cq_.Shutdown();
  if (poller_.joinable()) {
    poller_.join();
  } else {
    // Nothing was ever started on the queue.
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }
}

void ClientConn::StartPoller() const {
  std::call_once(poller_once_, [this] {
    poller_ = std::thread([this] { Poll(); });
  });
}

void ClientConn::Link(PendingCall* call) const {
  std::lock_guard<std::mutex> lock(mu_);
  call->next_ = in_flight_;
  if (in_flight_ != nullptr) in_flight_->prev_ = call;
  in_flight_ = call;
}

void ClientConn::Unlink(PendingCall* call) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (call->prev_ != nullptr) call->prev_->next_ = call->next_;
  if (call->next_ != nullptr) call->next_->prev_ = call->prev_;
  if (in_flight_ == call) in_flight_ = call->next_;
  call->prev_ = call->next_ = nullptr;
}

void ClientConn::Poll() const {
  pthread_setname_np(pthread_self(), "grpc-poller");
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
    // A unary call's one tag always comes back; its status says how the
    // call ended.
    auto* call = static_cast<PendingCall*>(static_cast<loop::Completion*>(tag));
    Unlink(call);
    call->Complete(ok);
  }
}

void PendingCall::Complete(bool /*ok*/) {
  std::unique_ptr<PendingCall> call(this);
  asio::any_io_executor executor = std::move(executor_);
  std::unique_ptr<Resume> resume = std::move(resume_);
  asio::post(executor, [resume = std::move(resume), call = std::move(call)]() mutable {
    (*resume)(std::move(call));
  });
}

asio::awaitable<std::unique_ptr<PendingCall>> ClientConn::Run(
    std::unique_ptr<PendingCall> call) const {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::unique_ptr<PendingCall>)>(
      [this](auto handler, std::unique_ptr<PendingCall> call) {
        using Handler = decltype(handler);
        struct Resume final : PendingCall::Resume {
          explicit Resume(Handler h) : handler(std::move(h)) {}
          void operator()(std::unique_ptr<PendingCall> call) override {
            std::move(handler)(std::move(call));
          }
          Handler handler;
        };
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        loop::EventLoop* loop = loop::EventLoop::Current();
        const bool on_loop = loop != nullptr && loop->Runs(executor);
        call->executor_ = asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked);
        call->resume_ = std::make_unique<Resume>(std::move(handler));
        // From here the completion queue owns the call until its poller
        // takes it back.
        if (on_loop) {
          PendingCall* started = call.release();
          loop->Started(started);
          started->Start(loop->Queue());
        } else {
          StartPoller();
          Link(call.get());
          call.release()->Start(&cq_);
        }
      },
      asio::use_awaitable, std::move(call));
}

asio::awaitable<std::unique_ptr<PendingCall>> ClientConn::Call(Context ctx, std::string_view method,
                                                               MakeAttempt make) const {
  const std::string language = MetadataSafe(ctx.language().value_or(""));
  // Only failures log; their attributes are made when one does.
  auto call_attrs = [&] {
    std::vector<log::Attr> attrs{
        {"target", config_.Target}, {"method", std::string(method)}, {"language", language}};
    if (!ctx.trace_id().empty()) attrs.push_back({"trace", std::string(ctx.trace_id())});
    return attrs;
  };
  const int64_t attempts = std::max<int64_t>(config_.Retry.Retries, 1);
  auto executor = co_await asio::this_coro::executor;
  const auto begin = std::chrono::steady_clock::now();
  // Counts the call's outcome.
  auto finish = [&](const PendingCall& last) {
    metrics::Default().backend.Observe(method, last.status.error_code(),
                                       std::chrono::steady_clock::now() - begin);
    // Failures of the backend itself, not answers about the request.
    switch (last.status.error_code()) {
      case grpc::StatusCode::UNAVAILABLE:
      case grpc::StatusCode::DEADLINE_EXCEEDED:
      case grpc::StatusCode::RESOURCE_EXHAUSTED:
      case grpc::StatusCode::INTERNAL:
        ctx.MarkBackendFailure();
        break;
      default:
        break;
    }
  };

  std::unique_ptr<PendingCall> call;
  for (int64_t i = 0; i < attempts; ++i) {
    call = make();
    if (ctx.Cancelled()) {
      // Nobody waits for the answer any more: skip the network round trip.
      call->status = grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
    } else {
      call->context.AddMetadata("lang", language);
      AttemptTrace trace;
      PendingCall& attempt = *call;
      trace.Begin(ctx, config_.Target, method, i, call->context,
                  [&attempt] { return attempt.RequestBytes(); });
      if (ctx.deadline()) call->context.set_deadline(ToSystemClock(*ctx.deadline()));
      // The caller going away ends the call at once instead of at its
      // deadline; the watch ends before the call can be freed.
      grpc::ClientContext* client_context = &call->context;
      Context::CancelWatch watch = ctx.OnCancel([client_context] { client_context->TryCancel(); });
      call = co_await Run(std::move(call));
      trace.End(call->status, [&call] { return call->ResponseBytes(); });
      if (!call->status.ok()) WatchConnection();
    }
    if (call->status.ok() || channel()->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) {
      finish(*call);
      co_return call;
    }

    std::vector<log::Attr> attrs = call_attrs();
    attrs.push_back({"error", GrpcStatusError(call->status).Text()});
    log::Warn("the grpc invoke failure because transport failure", attrs);

    if (!ctx.Done()) {
      auto until = Context::Clock::now() +
                   std::chrono::duration_cast<Context::Clock::duration>(config_.Retry.Interval);
      if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
      // Shared with the watch, whose wake-up may run after the pause ended.
      auto pause = std::make_shared<asio::steady_timer>(executor, until);
      Context::CancelWatch watch =
          ctx.OnCancel([pause, executor] { asio::post(executor, [pause] { pause->cancel(); }); });
      boost::system::error_code ec;
      co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ctx.Done()) {
      log::Error("context is done, retry is terminated");
      finish(*call);
      co_return call;
    }

    attrs = call_attrs();
    attrs.push_back({"retry", std::to_string(i)});
    log::Info("retry invoke the grpc server ...", attrs);
    metrics::Default().backend.Retry(method);
  }
  finish(*call);
  co_return call;
}

namespace {

// gRPC's locks are absl mutexes, and the system's absl checks every lock
// taken for lock-order cycles (its debug default), which cost about a
// quarter of the service's CPU per request under load. Turned off once per
// process, before the first channel.
void TurnOffMutexDeadlockDetection() {
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

}  // namespace

errors::Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(const Config& config) {
  if (config.Insecure) {
    if (!config.CaFile.empty() || !config.CertFile.empty() || !config.KeyFile.empty()) {
      return {nullptr, errors::Error::New("CaFile, CertFile and KeyFile need insecure false")};
    }
    return {grpc::InsecureChannelCredentials(), errors::Error()};
  }
  grpc::SslCredentialsOptions options;
  // gRPC's own bundle would stand in for an empty root list; the system's
  // store is the one operators keep up to date.
  errors::Result<std::string> roots =
      config.CaFile.empty() ? tls::SystemTrustStore() : tls::LoadCaFile(config.CaFile);
  if (roots.error) return {nullptr, roots.error};
  options.pem_root_certs = std::move(roots.value);
  if (config.CertFile.empty() != config.KeyFile.empty()) {
    return {nullptr, errors::Error::New("CertFile and KeyFile go together; set both or neither")};
  }
  if (!config.CertFile.empty()) {
    errors::Result<tls::KeyPair> pair = tls::LoadKeyPair(config.CertFile, config.KeyFile);
    if (pair.error) return {nullptr, pair.error};
    options.pem_cert_chain = std::move(pair.value.cert_pem);
    options.pem_private_key = std::move(pair.value.key_pem);
  }
  return {grpc::SslCredentials(options), errors::Error()};
}

errors::Result<std::shared_ptr<ClientConn>> Dial(const Config& config,
                                                 const std::vector<DialOption>& options,
                                                 size_t lanes) {
  TurnOffMutexDeadlockDetection();
  errors::Result<std::shared_ptr<grpc::ChannelCredentials>> credentials =
      ChannelCredentials(config);
  if (credentials.error) {
    return {nullptr,
            errors::Error::Wrap("create grpc connection failed: " + credentials.error.Text(),
                                credentials.error)};
  }
  grpc::ChannelArguments args;
  // The wrapper decides about retries itself; gRPC's own retry layer would
  // only add its bookkeeping to every call (about a tenth of the service's
  // CPU per request).
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  for (const DialOption& option : options) option(args);
  // Each lane its own subchannel, so its own TCP connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (lanes == 0) lanes = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxLanes);
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (size_t i = 0; i < lanes; ++i) {
    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateCustomChannel(config.Target, credentials.value, args);
    if (!channel) {
      return {nullptr, errors::Error::New("create grpc connection failed: channel not created")};
    }
    channels.push_back(std::move(channel));
  }
  return {std::make_shared<ClientConn>(config, std::move(channels)), errors::Error()};
}

}  // namespace qel::client_grpc
