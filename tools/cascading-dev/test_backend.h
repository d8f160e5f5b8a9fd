// Test support: the dev backend in-process on a free loopback port, a stub
// that calls it over real gRPC with a chosen `lang`, and a reader of the
// error record inside a failure status.
//
// One TestBackend per test; the stub may be used from many threads.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "api/tovra/common/errors.pb.h"
#include "api/tovra/svc/cascading/cascading.grpc.pb.h"
#include "pkg/languages/languages.h"
#include "framework/i18n/i18n.h"
#include "google/rpc/status.pb.h"
#include "tools/cascading-dev/control.h"
#include "tools/cascading-dev/invoke.h"
#include "tools/cascading-dev/server.h"

namespace qel::cascading_dev {

inline void LoadCatalogueOnce() {
  static const bool loaded = [] {
    languages::RegisterLanguages();
    return !i18n::LoadCatalogue();
  }();
  ASSERT_TRUE(loaded);
}

class TestBackend {
 public:
  explicit TestBackend(const Seed& seed = DemoSeed(),
                       std::chrono::milliseconds invoke_timeout = std::chrono::seconds(5))
      : model(seed),
        invoker(&model, invoke_timeout),
        server(&model, &invoker, &faults, &journal),
        control(&server, &faults, &journal, &model, seed) {
    LoadCatalogueOnce();
    errors::Error e = server.Start("127.0.0.1", 0);
    EXPECT_FALSE(e) << e.Text();
    channel = grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
    stub = pb::CascadingModule::NewStub(channel);
  }

  // One unary call, `lang` sent as the call's metadata; `timeout` bounds it.
  template <class Method, class Request, class Response>
  grpc::Status Call(Method method, const Request& req, Response* resp, const std::string& lang = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("lang", lang);
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    return ((*stub).*method)(&ctx, req, resp);
  }

  Model model;
  Invoker invoker;
  FaultInjector faults;
  CallJournal journal;
  DevServer server;
  ControlServer control;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::CascadingModule::Stub> stub;
};

// The error record a failure status carries, if it carries one.
inline std::optional<::qel::common::ErrorMessage> ErrorRecord(const grpc::Status& status) {
  google::rpc::Status details;
  if (status.error_details().empty() || !details.ParseFromString(status.error_details()))
    return std::nullopt;
  for (const auto& any : details.details()) {
    ::qel::common::ErrorMessage record;
    if (any.UnpackTo(&record)) return record;
  }
  return std::nullopt;
}

// The sub code of a call's outcome: Succeed for success, -1 for a failure without a record.
inline int SubCode(const grpc::Status& status) {
  if (status.ok()) return pb::Succeed;
  const auto record = ErrorRecord(status);
  return record ? record->sub_code() : -1;
}

}  // namespace qel::cascading_dev
