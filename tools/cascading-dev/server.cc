/*
 * Binds a gRPC server to a loopback address, takes it down and brings it up again with the host,
 * port and credentials remembered from the start. Start checks the host and loads the key files
 * before it takes the lock, then goes through Listen, as Restore does later. Listen builds a new
 * service over the same borrowed pointers each time, so whatever those objects hold outlives a
 * drop. Listen and DropLocked expect mu_ to be held by their caller.
 */
#include "tools/cascading-dev/server.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <chrono>

#include "framework/log/process_log.h"
#include "framework/tls/tls.h"

namespace qel::cascading_dev {
namespace {

// The service sends and accepts messages of up to 16 MiB.
constexpr int kMaxMessageBytes = 16 * 1024 * 1024;

// An IPv6 host needs brackets so that its own colons are not read as the port separator: "::1" and
// 8080 give "[::1]:8080".
std::string JoinHostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  // make_address parses numeric addresses and resolves no names, so "localhost" is the one name
  // accepted.
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080", and the
  // brackets come off afterwards. The outputs are written only once both parts have passed, so a
  // failure leaves them untouched.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string p = text.substr(colon + 1);
  int n = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  // The number must use up the whole text: "80x" stops early and an empty port fails to parse.
  // Port 0 passes, since Start takes it as a request for a free port.
  if (ec != std::errc() || ptr != p.data() + p.size() || n < 0 || n > 65535) return false;
  *host = h;
  *port = n;
  return true;
}

DevServer::DevServer(Model* model, Invoker* invoker, FaultInjector* faults, CallJournal* journal)
    : model_(model), invoker_(invoker), faults_(faults), journal_(journal) {}

DevServer::~DevServer() {
  std::lock_guard lock(mu_);
  DropLocked();
}

errors::Error DevServer::Start(const std::string& host, int port, const ServerTls& tls) {
  if (!IsLoopbackHost(host)) {
    return errors::Error::New("the dev backend serves on loopback only, not on " + host);
  }
  // Everything that can fail on files happens on local variables, so a bad certificate returns
  // before any member has changed.
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!tls.cert_file.empty()) {
    errors::Result<tls::KeyPair> pair = tls::LoadKeyPair(tls.cert_file, tls.key_file);
    if (pair.error) return pair.error;
    grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    options.pem_key_cert_pairs.push_back({pair.value.key_pem, pair.value.cert_pem});
    if (!tls.client_ca_file.empty()) {
      errors::Result<std::string> roots = tls::LoadCaFile(tls.client_ca_file);
      if (roots.error) return roots.error;
      options.pem_root_certs = std::move(roots.value);
      options.client_certificate_request =
          GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    }
    credentials = grpc::SslServerCredentials(options);
  }
  std::lock_guard lock(mu_);
  // Restore calls Listen without arguments for these, so they have to be stored before the first
  // Listen.
  host_ = host;
  credentials_ = std::move(credentials);
  tls_ = !tls.cert_file.empty();
  return Listen(port);
}

errors::Error DevServer::Listen(int port) {
  auto service = std::make_unique<DevService>(model_, invoker_, faults_, journal_);
  grpc::ServerBuilder builder;
  int selected = 0;
  // gRPC writes the bound port to `selected` and leaves 0 when binding failed, which is why it is
  // tested along with the null server below.
  builder.AddListeningPort(JoinHostPort(host_, port), credentials_, &selected);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || selected == 0) {
    return errors::Error::New("can not listen on " + JoinHostPort(host_, port));
  }
  // The members change only after success, so a failed Restore keeps the old port_ and can be
  // tried again.
  service_ = std::move(service);
  server_ = std::move(server);
  port_ = selected;
  log::Info("serving CascadingModule",
            {{"address", JoinHostPort(host_, port_)}, {"transport", tls_ ? "TLS" : "plaintext"}});
  return {};
}

int DevServer::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::string DevServer::address() const {
  std::lock_guard lock(mu_);
  return JoinHostPort(host_, port_);
}

bool DevServer::serving() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

void DevServer::DropLocked() {
  if (server_ == nullptr) return;
  // A deadline of now cancels the calls in flight instead of waiting for them.
  server_->Shutdown(std::chrono::system_clock::now());
  // Wait returns once the handlers have finished. The server holds a raw pointer to the service,
  // so it must be gone before the service is destroyed.
  server_->Wait();
  server_.reset();
  service_.reset();
}

void DevServer::Drop() {
  // The lock is held through the shutdown, so port(), address() and serving() block until it ends.
  std::lock_guard lock(mu_);
  if (server_ == nullptr) return;
  DropLocked();
  log::Info("dropped CascadingModule", {{"address", JoinHostPort(host_, port_)}});
}

errors::Error DevServer::Restore() {
  std::lock_guard lock(mu_);
  if (server_ != nullptr) return {};
  // port_ is set only by a successful Listen, so 0 also covers a Start that failed.
  if (port_ == 0) return errors::Error::New("the server was never started");
  return Listen(port_);
}

}  // namespace qel::cascading_dev
