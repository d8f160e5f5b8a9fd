// The qel-bff-api process: reads the configuration named by -f, builds the
// HTTP server and the service context, registers the routes and serves until
// SIGTERM or SIGINT.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cmd/qel-bff-api/internal/config/config.h"
#include "cmd/qel-bff-api/internal/handler/routes.h"
#include "pkg/languages/languages.h"
#include "cmd/qel-bff-api/internal/serverutil/serverutil.h"
#include "cmd/qel-bff-api/internal/svc/service_context.h"
#include "framework/i18n/i18n.h"
#include "framework/log/core.h"
#include "framework/loop/loop.h"
#include "framework/rest/server.h"
#include "framework/text/local_time.h"
#include "framework/trace/tracer.h"

namespace {

constexpr std::string_view kDefaultConfigFile = "etc/qelbffapiservice.yaml";

// One line on standard error behind the date and time, the way start-up
// failures are reported.
void PrintError(const std::string& text) {
  std::string stamp = qel::text::SlashDateTimeLocal(std::time(nullptr));
  std::fprintf(stderr, "%s %s\n", stamp.c_str(), text.c_str());
  std::fflush(stderr);
}

void PrintUsage(const char* program) {
  std::fprintf(stderr,
               "Usage of %s:\n  -f string\n    \tthe config file (default \"%s\")\n"
               "  -openapi string\n    \twrite the OpenAPI document to this file (- for "
               "standard output) and exit\n",
               program, std::string(kDefaultConfigFile).c_str());
}

// Writes the API document to `path` ("-": standard output); the exit status.
int WriteOpenApi(const std::string& path) {
  const std::string doc = qel::app::handler::OpenApiDocument();
  if (path == "-") {
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(doc.data(), 1, doc.size(), f) != doc.size() ||
      std::fclose(f) != 0) {
    PrintError("error: cannot write " + path);
    return 1;
  }
  return 0;
}

// Reads the options -f <path> and -openapi <path> (also -f=<path>, --f).
// Flags end at the first argument that is not one; such arguments are not
// read. Returns the exit status when the process must end here.
std::optional<int> ParseCommandLine(int argc, char** argv, std::string& config_file) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg.substr(0, arg.find('='));
    if (name == "h" || name == "help") {
      PrintUsage(argv[0]);
      return 0;
    }
    if (name != "f" && name != "openapi") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", std::string(name).c_str());
      PrintUsage(argv[0]);
      return 2;
    }
    std::string value;
    if (arg.size() > name.size()) {
      value = std::string(arg.substr(name.size() + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "flag needs an argument: -%s\n", std::string(name).c_str());
      PrintUsage(argv[0]);
      return 2;
    }
    if (name == "openapi") return WriteOpenApi(value);
    config_file = std::move(value);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  qel::loop::UseQueueOwnPolling();
  qel::languages::RegisterLanguages();
  if (qel::errors::Error e = qel::i18n::LoadCatalogue()) {
    PrintError(e.Text());
    return 1;
  }

  std::string config_file(kDefaultConfigFile);
  if (std::optional<int> status = ParseCommandLine(argc, argv, config_file)) return *status;

  qel::errors::Result<qel::app::config::Config> loaded = qel::app::config::Load(config_file);
  if (loaded.error) {
    PrintError("error: config file " + config_file + ", " + loaded.error.Text());
    return 1;
  }
  const qel::app::config::Config& c = loaded.value;

  // One event-loop thread per core; each also takes the answers of the
  // backend calls it sends.
  qel::rest::ServerOptions options;
  options.threads = std::max(1u, std::thread::hardware_concurrency());
  auto made = qel::rest::Server::New(c.Rest, options);
  if (made.error) {
    PrintError(made.error.Text());
    return 1;
  }
  qel::rest::Server& server = *made.value;

  // Declared after the server, so its backend connection closes while the
  // (stopped) event loop that late call completions post to still exists.
  qel::app::svc::ServiceContext svc_ctx = qel::app::svc::NewServiceContext(c, server.GetExecutor());
  if (qel::errors::Error e = qel::app::handler::RegisterHandlers(server, svc_ctx)) {
    PrintError(e.Text());
    return 1;
  }

  // The ping loop ends while the event loop still runs, so no ping is left
  // pointing into a loop that has ended.
  server.OnStop([&svc_ctx]() -> boost::asio::awaitable<void> {
    if (svc_ctx.PingTaskHandle) co_await svc_ctx.PingTaskHandle->StopAndWait();
  });

  // Binding before the start-up line means the line is never printed for a
  // server that cannot listen; SIGINT and SIGTERM stop it gracefully from
  // before the line on (whoever waits for it may signal at once).
  server.CatchSignals();
  if (qel::errors::Error e = server.Start()) {
    PrintError(e.Text());
    return 1;
  }
  std::printf("Starting server at %s:%lld...\n", c.Rest.Host.c_str(),
              static_cast<long long>(c.Rest.Port));
  std::fflush(stdout);
  qel::errors::Error served = server.Serve();
  svc_ctx.StopPing();
  // The spans still queued go to the collector (within a bound) while the
  // log still takes the exporter's lines.
  qel::trace::Shutdown();
  if (served) {
    PrintError(served.Text());
    qel::log::Shutdown();
    return 1;
  }
  // Every queued log line is written and the log files closed.
  qel::log::Shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}
