/*
 * Builds the shared service context at start-up, in an order that matters: the client, then the
 * default language, then the ping loop that uses both.
 */
#include "cmd/qel-bff-api/internal/svc/service_context.h"

#include "framework/i18n/i18n.h"
#include "framework/log/process_log.h"

namespace qel::app::svc {

void ServiceContext::DoPing(const boost::asio::any_io_executor& executor) {
  // The loop gets its own copies of the client and parser, so the context may be moved afterwards.
  PingTaskHandle =
      PingTask::Start(executor, CascadingClient, ErrorParser, Config.PingClientInterval);
}

ServiceContext NewServiceContext(const config::Config& c,
                                 const boost::asio::any_io_executor& executor) {
  errors::Result<cascading::CascadingModuleClient> client =
      cascading::NewCascadingClient(c.CascadingClient);
  if (!client.ok()) {
    // What went wrong (an unreadable CA file, say) before the fatal line.
    log::Error(client.error.Text());
    log::Fatal("new cascading grpc client failed");
  }
  ServiceContext ctx{.Config = c,
                     .CascadingClient = std::move(client.value),
                     .ErrorParser = CascadingErrorParser()};
  // Set before the first ping, whose failure text is localized.
  i18n::SetDefaultLocalizer(c.DefaultLanguage);
  ctx.DoPing(executor);
  return ctx;
}

}  // namespace qel::app::svc
