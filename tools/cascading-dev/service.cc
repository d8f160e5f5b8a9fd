/*
 * Routes each RPC through one template, Serve, which journals the call, applies at most one
 * injected fault and then has the model or an Answer overload fill the response. The RPC methods
 * themselves are macro expansions that pass their name and a lambda to Serve. Refusals and
 * exceptions both leave as a status built by RefusalStatus, in the caller's language.
 */
#include "tools/cascading-dev/service.h"

#include <thread>
#include <type_traits>

#include "framework/log/process_log.h"
#include "tools/cascading-dev/status.h"

namespace qel::cascading_dev {
namespace {

// A call metadata entry, empty when absent. The caller's language travels
// as "lang", its W3C trace context as "traceparent".
std::string MetadataOf(const grpc::ServerContext* ctx, const char* key) {
  // gRPC hands out metadata as string_ref, which need not end in a zero byte, so the value is
  // copied by its length.
  const auto& metadata = ctx->client_metadata();
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

// The trace id of a traceparent ("00-<trace id>-<parent id>-<flags>").
std::string TraceIdOf(const std::string& traceparent) {
  // The version and its dash take 3 characters and the trace id 32, hence the minimum of 35.
  // Anything shorter gives an empty id.
  return traceparent.size() >= 35 && traceparent[2] == '-' ? traceparent.substr(3, 32)
                                                           : std::string();
}

// Holds the call back for `delay`, giving up early when the caller leaves.
void Hold(grpc::ServerContext* ctx, std::chrono::milliseconds delay) {
  // Sleeps in slices of at most 10 ms to notice a cancelled call soon. The last slice is cut to
  // the time left: a delay of 25 ms sleeps about 10, 10 and 5.
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
  }
}

std::string SubCodeName(int code) {
  // Protobuf returns an empty name for a number outside the enum, so an unknown code is logged as
  // its number.
  const std::string& name = pb::ErrorCode_Name(static_cast<pb::ErrorCode>(code));
  return name.empty() ? std::to_string(code) : name;
}

}  // namespace

// The order of steps matters: the journal comes first so that calls which then fail by injection
// are recorded too, and the fault comes before the model so that an injected failure changes no
// data.
template <class Request, class Response, class ModelMethod>
grpc::Status DevService::Serve(const char* method, grpc::ServerContext* ctx, const Request& req,
                               Response* resp, [[maybe_unused]] ModelMethod model_method) {
  const std::string lang = MetadataOf(ctx, "lang");
  const std::string traceparent = MetadataOf(ctx, "traceparent");
  journal_->Record(method, req, lang, traceparent);
  if (!traceparent.empty()) {
    // One line per traced call: the same trace id as the service's lines
    // and spans of the request that made it.
    log::Info(
        "call",
        {{"method", method}, {"trace", TraceIdOf(traceparent)}, {"traceparent", traceparent}});
  }
  if (std::optional<FaultRule> fault = faults_->Take(method)) {
    // One rule may carry both a delay and a code, and the delay is served first. With a delay
    // alone the call goes on to the model afterwards.
    if (fault->delay.count() > 0) {
      Hold(ctx, fault->delay);
      // Hold returns both when the time is up and when the caller has left. In the second case the
      // model must not be touched, and the journal notes the cancellation.
      if (ctx->IsCancelled()) {
        journal_->RecordCancelled(method);
        return grpc::Status::CANCELLED;
      }
    }
    if (fault->code) {
      log::Info("injected failure",
                {{"method", method},
                 {"code", std::to_string(static_cast<int>(*fault->code))},
                 {"sub_code", fault->sub_code ? SubCodeName(*fault->sub_code) : ""}});
      return InjectedStatus(*fault->code, fault->sub_code, fault->message, lang);
    }
  }
  try {
    Refusal refusal;
    // Decided at compile time for each method. The lambda's return type names the model's method,
    // so where the model has none the lambda is not invocable and the Answer overload is picked by
    // the request and response types. A new method with neither fails to compile.
    if constexpr (std::is_invocable_v<ModelMethod, Model&, const Request&, Response*>) {
      refusal = model_method(*model_, req, resp);
    } else {
      refusal = Answer(ctx, req, resp, lang);
    }
    // A Refusal converts to true when the call was turned down, and a default one means success.
    if (refusal) {
      log::Info("refused", {{"method", method},
                            {"sub_code", SubCodeName(refusal.code)},
                            {"reason", refusal.message}});
      return RefusalStatus(refusal, lang);
    }
    log::Debug("served", {{"method", method}});
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    log::Error("call failed", {{"method", method}, {"error", e.what()}});
    return RefusalStatus(Refuse(pb::ServerInternalError, e.what()), lang);
  }
}

// Touches neither model nor invoker: a message of "a" comes back as "pong: a".
Refusal DevService::Answer(grpc::ServerContext*, const pb::PingRequest& req, pb::PingResponse* resp,
                           const std::string&) {
  resp->set_message("pong: " + req.message());
  return Refusal{};
}

Refusal DevService::Answer(grpc::ServerContext* ctx, const pb::InvokeNodeServiceRequest& req,
                           pb::InvokeNodeServiceResponse* resp, const std::string& lang) {
  // The caller's own deadline is passed on, so the invoker can keep within the time the caller is
  // willing to wait.
  return invoker_->InvokeNodeService(req, ctx->deadline(), lang, resp);
}

Refusal DevService::Answer(grpc::ServerContext* ctx, const pb::BatchInvokeNodeServiceRequest& req,
                           pb::BatchInvokeNodeServiceResponse* resp, const std::string& lang) {
  return invoker_->BatchInvokeNodeService(req, ctx->deadline(), lang, resp);
}

// Each method journaled under its own name; the model's method of the same
// name answers it when the model has one (the lambda is not callable
// otherwise).
#define QEL_DEV_DEFINE(method, request, response)                                          \
  grpc::Status DevService::method(grpc::ServerContext* ctx, const pb::request* req,        \
                                  pb::response* resp) {                                    \
    return Serve(#method, ctx, *req, resp,                                                 \
                 [](auto& model, const auto& r, auto* p) -> decltype(model.method(r, p)) { \
                   return model.method(r, p);                                              \
                 });                                                                       \
  }
// Each expansion turns the method name into a string literal, which becomes the key for the
// journal and the fault rules. Rules must therefore spell the name exactly as in the list.
QEL_CASCADING_METHODS(QEL_DEV_DEFINE)
#undef QEL_DEV_DEFINE

}  // namespace qel::cascading_dev
