// The one object every handler, logic object and proxy route receives: the
// configuration, the backend client and the backend error parser. Building it
// installs the default language and starts the backend ping loop.
//
// Built once at start and only read afterwards, so any number of requests
// may share it without locks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "cmd/qel-bff-api/internal/config/config.h"
#include "cmd/qel-bff-api/internal/svc/ping.h"
#include "framework/utils/grpc/client_grpc/error_parser.h"
#include "pkg/client/cascading/cascading_client.h"

namespace qel::app::svc {

struct ServiceContext {
  config::Config Config;
  cascading::CascadingModuleClient CascadingClient;
  CascadingErrorParser ErrorParser;
  // The running ping loop; empty until DoPing.
  std::shared_ptr<PingTask> PingTaskHandle = nullptr;

  // Starts the ping loop as a coroutine on `executor` and returns at once.
  void DoPing(const boost::asio::any_io_executor& executor);
  // Ends the ping loop (see PingTask::Stop); for an orderly shutdown.
  void StopPing() const {
    if (PingTaskHandle) PingTaskHandle->Stop();
  }
};

// Builds the client (a failure ends the process with "new cascading grpc
// client failed"), installs `c.DefaultLanguage` as the default localizer and
// starts the ping loop on `executor`. Call after the catalogue is loaded.
ServiceContext NewServiceContext(const config::Config& c,
                                 const boost::asio::any_io_executor& executor);

}  // namespace qel::app::svc
