// Checks of the gRPC client that need no backend: refusals at dial time and
// the text of a call's status. Calls over TLS are tried against the dev
// backend (tools/cascading-dev/tls_test.cc).
#include "framework/utils/grpc/client_grpc/client_grpc.h"

#include <gtest/gtest.h>

#include "framework/utils/grpc/client_grpc/status_error.h"

namespace qel::client_grpc {
namespace {

TEST(DialTest, TlsWithoutReadableCaFileIsRefused) {
  Config config;
  config.Target = "127.0.0.1:1";
  config.CaFile = "/nonexistent/ca.pem";
  auto conn = Dial(config, {});
  EXPECT_EQ(conn.error.Text(),
            "create grpc connection failed: CA file: open /nonexistent/ca.pem: no such file or "
            "directory");
  EXPECT_EQ(conn.value, nullptr);
}

TEST(StatusErrorTest, TextNamesTheCode) {
  EXPECT_EQ(StatusError(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too big")).Text(),
            "rpc error: code = ResourceExhausted desc = too big");
  EXPECT_EQ(StatusError(grpc::Status(grpc::StatusCode::UNKNOWN, "")).Text(),
            "rpc error: code = Unknown desc = ");
  EXPECT_EQ(StatusCodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
  EXPECT_FALSE(StatusError(grpc::Status::OK));
}

}  // namespace
}  // namespace qel::client_grpc
