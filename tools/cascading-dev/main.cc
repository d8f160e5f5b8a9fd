// qel-cascading-dev: an in-memory CascadingModule backend for local runs and
// end-to-end tests.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "framework/i18n/i18n.h"
#include "framework/log/process_log.h"
#include "pkg/languages/languages.h"
#include "tools/cascading-dev/control.h"
#include "tools/cascading-dev/server.h"

namespace {

namespace dev = qel::cascading_dev;

constexpr const char* kUsage =
    "usage: qel-cascading-dev [--listen 127.0.0.1:50051] [--control 127.0.0.1:PORT] [--seed FILE]\n"
    "                         [--invoke-timeout-ms 10000] [--verbose] [--print-demo-seed]\n"
    "                         [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n"
    "  --listen             loopback address of the gRPC server (port 0 takes a free port)\n"
    "  --control            loopback address of the control surface (off when not given)\n"
    "  --seed               YAML or JSON seed file replacing the built-in demo data\n"
    "  --invoke-timeout-ms  time limit of an invocation that names none\n"
    "  --verbose            log every call\n"
    "  --print-demo-seed    print the demo data as a seed file and exit\n"
    "  --tls-cert, --tls-key  serve gRPC over TLS with this PEM certificate and key\n"
    "  --tls-client-ca      with TLS, require client certificates signed by these CAs\n";

// The initial values are what Run uses when a flag is not given; an empty control or seed string
// means that the feature is off or that the demo data is used.
struct Flags {
  std::string listen = "127.0.0.1:50051";
  std::string control;
  std::string seed;
  long invoke_timeout_ms = 10000;
  bool verbose = false;
  bool print_demo_seed = false;
  dev::ServerTls tls;
};

// Walks the arguments once; a repeated flag overwrites its earlier value. On false, error holds
// the reason and flags may be half filled, so the caller must not use them.
bool ParseFlags(int argc, char** argv, Flags* flags, std::string* error) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i past the value it takes, so the loop does not read that value as a flag. The next
    // argument is taken as it stands, even if it begins with dashes.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string text;
    if (a == "--listen") {
      if (!value(&flags->listen)) return false;
    } else if (a == "--control") {
      if (!value(&flags->control)) return false;
    } else if (a == "--seed") {
      if (!value(&flags->seed)) return false;
    } else if (a == "--invoke-timeout-ms") {
      if (!value(&text)) return false;
      try {
        size_t used = 0;
        flags->invoke_timeout_ms = std::stol(text, &used);
        // stol stops at the first character that is no digit, so "50ms" would pass as 50; used is
        // then 2 while the size is 4, and the throw sends it to the same handler as text that is
        // no number or is out of range.
        if (used != text.size() || flags->invoke_timeout_ms <= 0) throw std::invalid_argument(text);
      } catch (const std::exception&) {
        *error = "--invoke-timeout-ms needs a positive number of milliseconds";
        return false;
      }
    } else if (a == "--tls-cert") {
      if (!value(&flags->tls.cert_file)) return false;
    } else if (a == "--tls-key") {
      if (!value(&flags->tls.key_file)) return false;
    } else if (a == "--tls-client-ca") {
      if (!value(&flags->tls.client_ca_file)) return false;
    } else if (a == "--verbose") {
      flags->verbose = true;
    } else if (a == "--print-demo-seed") {
      flags->print_demo_seed = true;
    } else {
      *error = "unknown argument " + a;
      return false;
    }
  }
  // The first test is true when just one of certificate and key is given; the second catches a
  // client CA without a certificate. It runs after the loop because the flags may come in any
  // order.
  if (flags->tls.cert_file.empty() != flags->tls.key_file.empty() ||
      (flags->tls.cert_file.empty() && !flags->tls.client_ca_file.empty())) {
    *error = "--tls-cert and --tls-key go together; --tls-client-ca needs them";
    return false;
  }
  return true;
}

// Gives the exit code of the process: 2 for an address that can not be parsed, 1 when loading or
// starting fails, 0 after a stop by signal.
int Run(const Flags& flags) {
  if (flags.verbose) qel::log::SetMinLevel(qel::log::Level::kDebug);
  std::string grpc_host, control_host;
  int grpc_port = 0, control_port = 0;
  if (!dev::SplitHostPort(flags.listen, &grpc_host, &grpc_port)) {
    qel::log::Error("bad --listen address", {{"value", flags.listen}});
    return 2;
  }
  if (!flags.control.empty() && !dev::SplitHostPort(flags.control, &control_host, &control_port)) {
    qel::log::Error("bad --control address", {{"value", flags.control}});
    return 2;
  }

  qel::languages::RegisterLanguages();
  if (qel::errors::Error e = qel::i18n::LoadCatalogue()) {
    qel::log::Error("load catalogue failed", {{"error", e.Text()}});
    return 1;
  }

  // A seed file replaces the demo data as a whole; the two are not merged.
  dev::Seed seed = dev::DemoSeed();
  if (!flags.seed.empty()) {
    qel::errors::Result<dev::Seed> loaded = dev::LoadSeedFile(flags.seed);
    if (loaded.error) {
      qel::log::Error("load seed failed", {{"error", loaded.error.Text()}});
      return 1;
    }
    seed = std::move(loaded.value);
  }
  qel::log::Info("seed loaded", {{"source", flags.seed.empty() ? "built-in demo" : flags.seed},
                                 {"nodes", std::to_string(seed.nodes.size())},
                                 {"contracts", std::to_string(seed.contracts.size())},
                                 {"current", seed.current_node_id}});

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // These objects are destroyed in reverse order, so control and server go before the model,
  // invoker, faults and journal whose addresses they were given. Keep that order when adding one.
  dev::Model model(seed);
  dev::Invoker invoker(&model, std::chrono::milliseconds(flags.invoke_timeout_ms));
  dev::FaultInjector faults;
  dev::CallJournal journal;
  dev::DevServer server(&model, &invoker, &faults, &journal);
  if (qel::errors::Error e = server.Start(grpc_host, grpc_port, flags.tls)) {
    qel::log::Error("start failed", {{"error", e.Text()}});
    return 1;
  }
  dev::ControlServer control(&server, &faults, &journal, &model, seed);
  if (!flags.control.empty()) {
    if (qel::errors::Error e = control.Start(control_host, control_port)) {
      qel::log::Error("start failed", {{"error", e.Text()}});
      return 1;
    }
  }

  int signal = 0;
  // The main thread waits here while the servers work. Because both signals are blocked, they do
  // not end the process on arrival, and the stop calls below get to run.
  sigwait(&signals, &signal);
  qel::log::Info("stopping", {{"signal", signal == SIGINT ? "SIGINT" : "SIGTERM"}});
  control.Stop();
  server.Drop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  std::string error;
  if (!ParseFlags(argc, argv, &flags, &error)) {
    std::cerr << error << "\n" << kUsage;
    return 2;
  }
  // Handled before Run, so printing the demo data needs no free port and loads no catalogue.
  if (flags.print_demo_seed) {
    std::cout << dev::DemoSeedYaml();
    return 0;
  }
  // An exception that escapes Run is logged and becomes exit code 1 instead of ending the process
  // through std::terminate.
  try {
    return Run(flags);
  } catch (const std::exception& e) {
    qel::log::Error("qel-cascading-dev failed", {{"error", e.what()}});
    return 1;
  }
}
