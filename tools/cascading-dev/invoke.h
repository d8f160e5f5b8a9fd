// Invocation of services on nodes: every node's services are reached on
// 127.0.0.1 at the requested port, so a test or a developer runs the "remote"
// service locally. Each call on a node is kept as an invocation record.
//
// Calls may run from any number of threads at once; they share only the
// model, which guards itself.
#pragma once

#include <chrono>
#include <string>

#include "api/tovra/svc/cascading/cascading.pb.h"
#include "tools/cascading-dev/model.h"
#include "tools/cascading-dev/refusal.h"

namespace qel::cascading_dev {

// The outcome of one HTTP exchange with a local service.
struct HttpOutcome {
  enum class Kind { kAnswered, kRefused, kTimedOut, kFailed };
  Kind kind = Kind::kFailed;
  pb::InvokeResponseOfHttp response;  // set when answered
  std::string error;                  // what went wrong otherwise
};

// Performs the request on 127.0.0.1 within `timeout`; the request must have
// passed CheckHttpRequest.
HttpOutcome PerformHttp(const pb::InvokeRequestOfHttp& request, std::chrono::milliseconds timeout);

// Refuses a request whose port, path, method or headers could not be sent
// as they are (or would change what the request does).
Refusal CheckHttpRequest(const pb::InvokeRequestOfHttp& request);

class Invoker {
 public:
  // `default_timeout` applies when the request names none.
  Invoker(Model* model, std::chrono::milliseconds default_timeout);

  // `deadline` is when the caller stops waiting; calls end before it.
  Refusal InvokeNodeService(const pb::InvokeNodeServiceRequest& req,
                            std::chrono::system_clock::time_point deadline, const std::string& lang,
                            pb::InvokeNodeServiceResponse* resp);
  Refusal BatchInvokeNodeService(const pb::BatchInvokeNodeServiceRequest& req,
                                 std::chrono::system_clock::time_point deadline,
                                 const std::string& lang, pb::BatchInvokeNodeServiceResponse* resp);

 private:
  Refusal Prepare(const pb::InvokeRequest& request, std::chrono::system_clock::time_point deadline,
                  pb::InvokeRequestOfHttp* http, std::chrono::milliseconds* timeout) const;
  // Calls one node and records the call; false when the node's call failed.
  bool InvokeOne(const std::string& node_id, const pb::InvokeRequest& request,
                 const pb::InvokeRequestOfHttp& http, std::chrono::milliseconds timeout,
                 const std::string& lang, pb::InvokeNodeServiceResponse* resp);

  Model* model_;
  std::chrono::milliseconds default_timeout_;
};

}  // namespace qel::cascading_dev
