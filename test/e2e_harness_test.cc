// The harness itself: both processes start on free ports and stop again,
// the backend can be steered, and a failed start says why.
#include "test/e2e_harness.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qel::e2e {
namespace {

// The service's port is compared with the backend's and the backend's with the control surface's,
// since a clash would leave a process unable to listen. The file and the route are then checked
// while the stack still runs, because stopping it comes last.
TEST(E2eHarnessTest, StartsBothProcessesOnFreePortsAndStopsThem) {
  errors::Result<std::unique_ptr<Stack>> started = Stack::Start();
  ASSERT_FALSE(started.error) << started.error.Text();
  Stack& stack = *started.value;
  EXPECT_NE(stack.service_port(), stack.backend_port());
  EXPECT_NE(stack.backend_port(), stack.control_port());

  // Reads the whole file, whitespace included, to prove that the backend port chosen at run time
  // is the one the service was told to dial.
  std::ifstream config(stack.config_path());
  std::string text((std::istreambuf_iterator<char>(config)), {});
  EXPECT_NE(text.find("target: 127.0.0.1:" + std::to_string(stack.backend_port())),
            std::string::npos);

  // An unknown route still yields an HTTP answer, so the result holds no error and the 404 proves
  // that a server is listening.
  errors::Result<HttpResponse> missing = stack.Get("/no/such/route");
  ASSERT_FALSE(missing.error) << missing.error.Text();
  EXPECT_EQ(missing.value.status, 404u);

  // After the stop a connection to the old port has to fail, which shows that the process is gone.
  const int port = stack.service_port();
  stack.Stop();
  EXPECT_TRUE(HttpDo(port, "GET", "/", "", {}, std::chrono::seconds(2)).error);
}

TEST(E2eHarnessTest, SteersTheBackendThroughItsControlSurface) {
  StackOptions options;
  options.start_service = false;
  errors::Result<std::unique_ptr<Stack>> started = Stack::Start(options);
  ASSERT_FALSE(started.error) << started.error.Text();
  Stack& stack = *started.value;

  // An Error converts to true on failure, so EXPECT_FALSE means the rule was accepted. The second
  // rule lacks a code and is refused; the list of size 1 below shows that it left nothing behind.
  EXPECT_FALSE(stack.InjectFault(
      R"({"method":"GetCurrentNode","code":"NOT_FOUND","sub_code":"NodeNotExists"})"));
  EXPECT_TRUE(stack.InjectFault(R"({"method":"GetCurrentNode"})"));
  errors::Result<HttpResponse> faults = stack.Control("GET", "/faults");
  ASSERT_FALSE(faults.error);
  EXPECT_EQ(faults.value.Json().as_array().size(), 1u);

  // The control surface keeps answering while the backend is dropped. After the restore the
  // backend reports its earlier port, so a configuration written at the start stays valid.
  EXPECT_FALSE(stack.DropBackend());
  EXPECT_EQ(stack.Control("GET", "/health").value.Json().at("serving").as_bool(), false);
  EXPECT_FALSE(stack.RestoreBackend());
  EXPECT_EQ(stack.Control("GET", "/health").value.Json().at("port").as_int64(),
            stack.backend_port());

  EXPECT_FALSE(stack.ResetBackend());
  errors::Result<boost::json::value> calls = stack.BackendCalls();
  ASSERT_FALSE(calls.error);
  EXPECT_TRUE(calls.value.as_object().empty());
}

TEST(E2eHarnessTest, AFailedStartCarriesTheProcessLog) {
  StackOptions options;
  options.start_service = false;
  options.seed_file = "/nonexistent/seed.yaml";
  // The seed path does not exist, so the start fails and the returned error must quote the
  // backend's own message.
  errors::Result<std::unique_ptr<Stack>> started = Stack::Start(options);
  ASSERT_TRUE(started.error);
  EXPECT_NE(started.error.Text().find("load seed failed"), std::string::npos)
      << started.error.Text();
}

}  // namespace
}  // namespace qel::e2e
