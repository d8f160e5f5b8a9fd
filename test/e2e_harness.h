// End-to-end harness: starts the dev backend and the service as child
// processes on free loopback ports with a generated configuration, waits
// until both accept connections, talks HTTP to them and stops them again.
// Route tests drive the service through it and steer the backend through
// its control surface.
//
// A Stack belongs to one test; its methods are not meant for concurrent use
// except the HTTP helpers, which may be called from several threads.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/errors/error.h"

namespace qel::e2e {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  unsigned status = 0;
  Headers headers;  // in the order received
  std::string body;

  // The first value of a header, the name matched without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  // The body parsed as JSON; null when it is not JSON.
  boost::json::value Json() const;
};

// One HTTP/1.1 request to 127.0.0.1:port on a connection of its own.
errors::Result<HttpResponse> HttpDo(int port, std::string_view method, std::string_view target,
                                    const std::string& body = "", const Headers& headers = {},
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct StackOptions {
  // Binaries; empty means the ones this build made (or the paths in the
  // environment variables QEL_CASCADING_DEV_BIN and QEL_BFF_API_BIN).
  std::string backend_binary;
  std::string service_binary;
  // False starts the dev backend alone.
  bool start_service = true;
  // Seed file of the backend; empty means its built-in demo data.
  std::string seed_file;
  // Further arguments of the backend, such as {"--invoke-timeout-ms", "500"}.
  std::vector<std::string> backend_args;
  // Settings written into the service's configuration.
  std::string log_level = "info";
  std::string lang = "en";
  int64_t timeout_ms = 3000;
  int64_t max_bytes = 1048576;
  std::string ping_interval = "10s";
  int retries = 3;
  std::string retry_interval = "200ms";
  // YAML appended to the configuration as is, for keys the fields above lack.
  std::string extra_config;
  std::chrono::milliseconds start_timeout{20000};
};

class Stack {
 public:
  // Starts the processes; on failure nothing is left running and the error
  // carries the tail of the failing process's log.
  static errors::Result<std::unique_ptr<Stack>> Start(StackOptions options = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Stops both processes (SIGTERM, then SIGKILL after 5 s); safe to repeat.
  void Stop();

  int service_port() const { return service_port_; }
  int backend_port() const { return backend_port_; }
  int control_port() const { return control_port_; }
  // The working directory of both processes: config, logs, uploads.
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_path() const { return dir_ / "qelbffapiservice.yaml"; }

  // Requests to the service.
  errors::Result<HttpResponse> Request(std::string_view method, std::string_view target,
                                       const std::string& body = "",
                                       const Headers& headers = {}) const;
  errors::Result<HttpResponse> Get(std::string_view target, const Headers& headers = {}) const;
  // A request with a JSON body (Content-Type application/json).
  errors::Result<HttpResponse> SendJson(std::string_view method, std::string_view target,
                                        const std::string& json, const Headers& headers = {}) const;

  // The backend's control surface (see tools/cascading-dev/control.h).
  errors::Result<HttpResponse> Control(std::string_view method, std::string_view target,
                                       const std::string& body = "") const;
  // Adds a fault rule, a JSON object such as
  // {"method":"GetCurrentNode","code":"NOT_FOUND","sub_code":"NodeNotExists"}.
  errors::Error InjectFault(const std::string& rule_json) const;
  errors::Error DropBackend() const;
  errors::Error RestoreBackend() const;
  // Back to the seed data, with faults and the call journal cleared.
  errors::Error ResetBackend() const;
  // Per backend method: {"count", "last_request", "last_lang", "last_traceparent",
  // "cancelled"}.
  errors::Result<boost::json::value> BackendCalls() const;
  errors::Error ClearBackendCalls() const;

  // What each process wrote to standard output and standard error so far.
  std::string ServiceLog() const;
  std::string BackendLog() const;
  // The service log once it holds `text`, waiting up to a few seconds for
  // the log's writer thread, which writes lines in batches; the log as it is
  // then when the text never comes.
  std::string ServiceLogWith(std::string_view text) const;

 private:
  Stack() = default;
  errors::Error Launch(const StackOptions& options);

  std::filesystem::path dir_;
  int service_port_ = 0;
  int backend_port_ = 0;
  int control_port_ = 0;
  int service_pid_ = 0;
  int backend_pid_ = 0;
};

}  // namespace qel::e2e
