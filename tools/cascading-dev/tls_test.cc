// The backend link over TLS: the dev backend serving TLS (and asking for
// client certificates), the service's backend client dialling it with the
// settings an operator writes, and the failures a wrong CA or a missing
// client certificate give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "framework/tls/testing/pki.h"
#include "framework/utils/grpc/client_grpc/testing/run_to_end.h"
#include "pkg/client/cascading/cascading_client.h"
#include "tools/cascading-dev/test_backend.h"

namespace qel::cascading_dev {
namespace {

using namespace std::chrono_literals;
using qel::testing::RunToEnd;
using tls::testing::Ca;
using tls::testing::Use;

// Proves which TLS settings let a client reach the dev backend by running real handshakes against
// certificates made for each test. The fixture signs a backend, a client and a stranger
// certificate with two separate CAs and writes them as PEM files to a scratch directory. The tests
// pass those paths to DevServer::Start and, on top of ClientConfig, to NewCascadingClient. One
// test judges the outcome of a Ping over the link; the other stays at construction and start,
// comparing exact error texts without any call.
class BackendTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests here build DevServer directly, so the loading that TestBackend's constructor would
    // do has to happen in the fixture.
    LoadCatalogueOnce();
    // The process id and the test name keep parallel runs apart, so one test's TearDown cannot
    // delete key files another is still reading.
    dir_ = std::filesystem::temp_directory_path() /
           ("backend_tls_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ca_.WriteCert(Path("ca.pem"));
    other_ca_.WriteCert(Path("other-ca.pem"));
    // The same CA signs the backend and the client certificate, so ca.pem serves both ends: the
    // client checks the server with it, and the mutual server checks clients with it.
    ca_.Issue("backend").Write(Path("backend.pem"), Path("backend-key.pem"));
    ca_.Issue("service", {}, Use::kClient).Write(Path("client.pem"), Path("client-key.pem"));
    other_ca_.Issue("stranger", {}, Use::kClient)
        .Write(Path("stranger.pem"), Path("stranger-key.pem"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Gives a TLS config with no certificate files set; each case then overwrites Insecure and the
  // three file fields. The message limits are 1 << 20 = 1048576 bytes, or 1 MiB.
  cascading::Config ClientConfig(const std::string& target) const {
    cascading::Config c;
    c.Client.Name = "cascading";
    c.Client.Target = target;
    c.Client.Insecure = false;
    c.Client.Retry.Retries = 1;
    c.MaxCallRecvMsgSize = 1 << 20;
    c.MaxCallSendMsgSize = 1 << 20;
    return c;
  }

  Ca ca_;
  Ca other_ca_{"other CA"};
  std::filesystem::path dir_;
};

TEST_F(BackendTlsTest, CallsGoOverTlsOnlyWithTheRightCaAndClientCertificate) {
  Model model(DemoSeed());
  Invoker invoker(&model, 5s);
  FaultInjector faults;
  CallJournal journal;
  DevServer tls_server(&model, &invoker, &faults, &journal);
  ASSERT_FALSE(
      tls_server.Start("127.0.0.1", 0, {Path("backend.pem"), Path("backend-key.pem"), ""}));
  // Both servers share one model, invoker, fault injector and journal. They differ in the third
  // TLS path: left empty, clients need no certificate; set to ca.pem, they must present one signed
  // by that CA.
  DevServer mutual_server(&model, &invoker, &faults, &journal);
  ASSERT_FALSE(mutual_server.Start("127.0.0.1", 0,
                                   {Path("backend.pem"), Path("backend-key.pem"), Path("ca.pem")}));
  const std::string tls_target = "localhost:" + std::to_string(tls_server.port());
  const std::string mutual_target = "127.0.0.1:" + std::to_string(mutual_server.port());

  struct Case {
    std::string name;
    std::string target;
    bool insecure;
    std::string ca, cert, key;
    // Empty: the call succeeds.
    std::string want_error_prefix;
  };
  // Only the status code part is compared, because the text after "desc = " depends on how the
  // transport words the failed handshake.
  const std::string unavailable = "rpc error: code = Unavailable desc = ";
  // Empty ca, cert or key leaves that setting unset. The stranger's certificate and key do match
  // each other, so that client is built without error and the refusal has to come from the
  // server's check of the issuer.
  const Case cases[] = {
      {"the backend's CA", tls_target, false, Path("ca.pem"), "", "", ""},
      {"another CA", tls_target, false, Path("other-ca.pem"), "", "", unavailable},
      {"the system's trust store, which lacks the test CA", tls_target, false, "", "", "",
       unavailable},
      {"plaintext to a TLS backend", tls_target, true, "", "", "", unavailable},
      {"mutual TLS with the client certificate", mutual_target, false, Path("ca.pem"),
       Path("client.pem"), Path("client-key.pem"), ""},
      {"mutual TLS without a client certificate", mutual_target, false, Path("ca.pem"), "", "",
       unavailable},
      {"mutual TLS with a certificate of another CA", mutual_target, false, Path("ca.pem"),
       Path("stranger.pem"), Path("stranger-key.pem"), unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cascading::Config config = ClientConfig(c.target);
    config.Client.Insecure = c.insecure;
    config.Client.CaFile = c.ca;
    config.Client.CertFile = c.cert;
    config.Client.KeyFile = c.key;
    // Building the client must succeed even in the failing cases: a wrong CA or an absent client
    // certificate shows up only when Ping makes the connection.
    auto client = cascading::NewCascadingClient(config);
    ASSERT_TRUE(client.ok()) << client.error.Text();
    pb::PingRequest req;
    req.set_message("over tls");
    auto result = RunToEnd(client.value.Ping(Context::Background().WithTimeout(5s), req));
    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(result.ok()) << result.error.Text();
    } else {
      EXPECT_TRUE(result.error.Text().starts_with(c.want_error_prefix)) << result.error.Text();
    }
  }
}

TEST_F(BackendTlsTest, ClientRefusesSettingsItCannotUse) {
  struct Case {
    std::string name;
    bool insecure;
    std::string ca, cert, key, want;
  };
  const Case cases[] = {
      {"missing CA file", false, Path("none.pem"), "", "",
       "create grpc connection failed: CA file: open " + Path("none.pem") +
           ": no such file or directory"},
      {"a key that is not the certificate's", false, Path("ca.pem"), Path("client.pem"),
       Path("stranger-key.pem"),
       "create grpc connection failed: key file " + Path("stranger-key.pem") +
           " does not match the certificate of " + Path("client.pem")},
      {"certificate without its key", false, "", Path("client.pem"), "",
       "create grpc connection failed: CertFile and KeyFile go together; set both or neither"},
      {"TLS files with plaintext", true, Path("ca.pem"), "", "",
       "create grpc connection failed: CaFile, CertFile and KeyFile need insecure false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No server is needed at this target, since the refusals come from NewCascadingClient before
    // any call is made.
    cascading::Config config = ClientConfig("localhost:1");
    config.Client.Insecure = c.insecure;
    config.Client.CaFile = c.ca;
    config.Client.CertFile = c.cert;
    config.Client.KeyFile = c.key;
    EXPECT_EQ(cascading::NewCascadingClient(config).error.Text(), c.want);
  }
  // A missing server certificate stops the dev backend's start.
  Model model(DemoSeed());
  Invoker invoker(&model, 5s);
  FaultInjector faults;
  CallJournal journal;
  DevServer server(&model, &invoker, &faults, &journal);
  // The key path is valid, so the certificate path is the sole cause of the error that Start
  // returns.
  EXPECT_EQ(server.Start("127.0.0.1", 0, {Path("none.pem"), Path("backend-key.pem"), ""}).Text(),
            "certificate file: open " + Path("none.pem") + ": no such file or directory");
}

}  // namespace
}  // namespace qel::cascading_dev
