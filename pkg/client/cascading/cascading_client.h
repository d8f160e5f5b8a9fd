// The typed client of the backend service `CascadingModule`: one coroutine
// method per method of the service, each a unary call through the shared
// connection's retrying, language-marking wrapper.
//
// Copies share one connection; any number of coroutines may call at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "api/tovra/svc/cascading/cascading.grpc.pb.h"
#include "framework/context/context.h"
#include "framework/errors/error.h"
#include "framework/utils/grpc/client_grpc/client_grpc.h"
#include "pkg/client/cascading/config.h"
#include "pkg/client/cascading/methods.h"

namespace qel::cascading {

class CascadingModuleClient {
 public:
  // An empty client that must not be called; real ones come from
  // NewCascadingClient.
  CascadingModuleClient() = default;
  explicit CascadingModuleClient(std::shared_ptr<client_grpc::ClientConn> conn);

  // "/tovra.qel.cascading.CascadingModule/<method>" for each method.
#define QEL_CASCADING_DECLARE(method, request, response)                            \
  boost::asio::awaitable<errors::Result<::tovra::qel::cascading::response>> method( \
      Context ctx, ::tovra::qel::cascading::request req) const;
  QEL_CASCADING_METHODS(QEL_CASCADING_DECLARE)
#undef QEL_CASCADING_DECLARE

  const std::shared_ptr<client_grpc::ClientConn>& conn() const { return conn_; }

 private:
  std::shared_ptr<client_grpc::ClientConn> conn_;
  // One per lane of the connection.
  std::shared_ptr<
      const std::vector<std::unique_ptr<::tovra::qel::cascading::CascadingModule::Stub>>>
      stubs_;
};

// Builds the client with the size limits of `config` on every call. Fails
// when the connection cannot be created (for example `Insecure` false).
errors::Result<CascadingModuleClient> NewCascadingClient(const Config& config);

}  // namespace qel::cascading
