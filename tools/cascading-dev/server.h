// The gRPC server of the dev backend, which can be dropped and brought back on
// the same port while the model lives on, so tests see a backend that goes
// away and returns with its data.
//
// All methods may be called from any thread; they are serialized.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>

#include "framework/errors/error.h"
#include "tools/cascading-dev/service.h"

namespace qel::cascading_dev {

// TLS of the gRPC server, PEM files; plaintext when cert_file is empty.
struct ServerTls {
  std::string cert_file;
  std::string key_file;
  // When set, clients must present a certificate signed by one of these CAs.
  std::string client_ca_file;
};

class DevServer {
 public:
  DevServer(Model* model, Invoker* invoker, FaultInjector* faults, CallJournal* journal);
  ~DevServer();

  // Serves on host:port, over TLS when `tls` names a certificate, else
  // plaintext; port 0 takes a free port. The host must be a loopback address.
  errors::Error Start(const std::string& host, int port, const ServerTls& tls = {});
  // The port served on (kept while dropped).
  int port() const;
  std::string address() const;
  bool serving() const;
  // Stops serving; calls in flight are cancelled. Nothing happens when dropped already.
  void Drop();
  // Serves again on the port of Start. Nothing happens when serving already.
  errors::Error Restore();

 private:
  errors::Error Listen(int port);
  void DropLocked();

  Model* model_;
  Invoker* invoker_;
  FaultInjector* faults_;
  CallJournal* journal_;
  mutable std::mutex mu_;
  std::string host_;
  int port_ = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
  bool tls_ = false;
  std::unique_ptr<DevService> service_;
  std::unique_ptr<grpc::Server> server_;
};

// True for "localhost" and for IPv4 or IPv6 loopback addresses.
bool IsLoopbackHost(const std::string& host);
// Splits "host:port" (or "[v6]:port"); false when it is not of that form.
bool SplitHostPort(const std::string& text, std::string* host, int* port);

}  // namespace qel::cascading_dev
