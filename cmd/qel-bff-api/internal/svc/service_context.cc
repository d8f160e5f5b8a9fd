#include "cmd/qel-bff-api/internal/svc/service_context.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cmd/qel-bff-api/internal/svc/ping.h"
#include "framework/i18n/i18n.h"
#include "framework/log/process_log.h"

namespace qel::app::svc {

void ServiceContext::DoPing(const boost::asio::any_io_executor& executor) const {
  boost::asio::co_spawn(executor, PingLoop(CascadingClient, ErrorParser, Config.PingClientInterval),
                        boost::asio::detached);
}

ServiceContext NewServiceContext(const config::Config& c,
                                 const boost::asio::any_io_executor& executor) {
  errors::Result<cascading::CascadingModuleClient> client =
      cascading::NewCascadingClient(c.CascadingClient);
  if (!client.ok()) log::Fatal("new cascading grpc client failed");
  ServiceContext ctx{c, std::move(client.value), CascadingErrorParser()};
  i18n::SetDefaultLocalizer(c.DefaultLanguage);
  ctx.DoPing(executor);
  return ctx;
}

}  // namespace qel::app::svc
