// The CascadingModule service over the in-memory model: every call is
// journaled, may meet an injected fault, and is answered by the model (or
// the invoker), a refusal becoming the failure status the real backend sends.
//
// gRPC runs the methods on its own threads; the service holds only pointers
// to parts that guard themselves.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

#include "api/tovra/svc/cascading/cascading.grpc.pb.h"
#include "pkg/client/cascading/methods.h"
#include "tools/cascading-dev/faults.h"
#include "tools/cascading-dev/invoke.h"
#include "tools/cascading-dev/journal.h"
#include "tools/cascading-dev/model.h"

namespace qel::cascading_dev {

class DevService final : public pb::CascadingModule::Service {
 public:
  DevService(Model* model, Invoker* invoker, FaultInjector* faults, CallJournal* journal)
      : model_(model), invoker_(invoker), faults_(faults), journal_(journal) {}

  // Every method of the service, each defined by one expansion in service.cc.
#define QEL_DEV_DECLARE(method, request, response)                                          \
  grpc::Status method(grpc::ServerContext* ctx, const pb::request* req, pb::response* resp) \
      override;
  QEL_CASCADING_METHODS(QEL_DEV_DECLARE)
#undef QEL_DEV_DECLARE

 private:
  // Journals the call, applies a fault injected for `method`, and answers by
  // `model_method` when the model has the method, else by Answer.
  template <class Request, class Response, class ModelMethod>
  grpc::Status Serve(const char* method, grpc::ServerContext* ctx, const Request& req,
                     Response* resp, ModelMethod model_method);

  // The methods the model does not answer.
  Refusal Answer(grpc::ServerContext* ctx, const pb::PingRequest& req, pb::PingResponse* resp,
                 const std::string& lang);
  Refusal Answer(grpc::ServerContext* ctx, const pb::InvokeNodeServiceRequest& req,
                 pb::InvokeNodeServiceResponse* resp, const std::string& lang);
  Refusal Answer(grpc::ServerContext* ctx, const pb::BatchInvokeNodeServiceRequest& req,
                 pb::BatchInvokeNodeServiceResponse* resp, const std::string& lang);

  Model* model_;
  Invoker* invoker_;
  FaultInjector* faults_;
  CallJournal* journal_;
};

}  // namespace qel::cascading_dev
