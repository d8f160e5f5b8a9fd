#include "pkg/client/cascading/cascading_client.h"

#include <chrono>
#include <utility>

namespace qel::cascading {

namespace pb = ::tovra::qel::cascading;

CascadingModuleClient::CascadingModuleClient(std::shared_ptr<client_grpc::ClientConn> conn)
    : conn_(std::move(conn)) {
  auto stubs = std::make_shared<std::vector<std::unique_ptr<pb::CascadingModule::Stub>>>();
  for (size_t lane = 0; lane < conn_->lanes(); ++lane) {
    stubs->push_back(pb::CascadingModule::NewStub(conn_->channel(lane)));
  }
  stubs_ = std::move(stubs);
}

// The start function is a named local: GCC 12 destroys a lambda temporary
// passed to a coroutine inside a co_await expression twice.
#define QEL_CASCADING_DEFINE(method, request, response)                                         \
  boost::asio::awaitable<errors::Result<pb::response>> CascadingModuleClient::method(           \
      Context ctx, pb::request req) const {                                                     \
    auto start = [stubs = stubs_.get(), conn = conn_.get()](                                    \
                     grpc::ClientContext* c, const pb::request& q, grpc::CompletionQueue* cq) { \
      return (*stubs)[conn->Lane()]->PrepareAsync##method(c, q, cq);                            \
    };                                                                                          \
    co_return co_await conn_->Invoke<pb::response>(                                             \
        std::move(ctx), "/tovra.qel.cascading.CascadingModule/" #method, std::move(req),        \
        std::move(start));                                                                      \
  }
QEL_CASCADING_METHODS(QEL_CASCADING_DEFINE)
#undef QEL_CASCADING_DEFINE

namespace {

constexpr std::chrono::milliseconds kReconnectFirst{100};
constexpr std::chrono::milliseconds kReconnectMax{1000};

}  // namespace

errors::Result<CascadingModuleClient> NewCascadingClient(const Config& config) {
  return client_grpc::NewClient<CascadingModuleClient>(
      config.Client,
      [](std::shared_ptr<client_grpc::ClientConn> conn) {
        return CascadingModuleClient(std::move(conn));
      },
      {client_grpc::WithMaxCallRecvMsgSize(config.MaxCallRecvMsgSize),
       client_grpc::WithMaxCallSendMsgSize(config.MaxCallSendMsgSize),
       // Calls fail at once while the channel waits to reconnect; with these
       // pauses a backend that returns is used again within about a second,
       // inside one ping period of 1 s or more.
       client_grpc::WithReconnectBackoff(kReconnectFirst, kReconnectMax)});
}

}  // namespace qel::cascading
