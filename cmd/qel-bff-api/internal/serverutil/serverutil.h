// The routes outside the envelope: the invoke proxy, which forwards an HTTP
// request to a service on one remote node (/v1/invokes/http/nodes/:node_id)
// or on several at once (/v1/invokes/http/nodes/batch) through the backend,
// and the multipart upload probe (/v2/process/formdata). Their handlers are
// rows of the route table (handler/routes.cc); the pieces they are built from
// are declared here too, so they can be tested alone.
//
// Handlers hold a pointer to the shared, read-only ServiceContext and may
// serve any number of requests at once; the helpers are pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/tovra/svc/cascading/cascading.pb.h"
#include "cmd/qel-bff-api/internal/entity/codes.h"
#include "cmd/qel-bff-api/internal/svc/service_context.h"
#include "framework/context/context.h"
#include "framework/errors/error.h"
#include "framework/multipart/multipart.h"
#include "framework/rest/server.h"
#include "pkg/client/cascading/cascading_client.h"

namespace qel::app::serverutil {

namespace pb = ::tovra::qel::cascading;

// The query keys both proxy routes need, in the order they are checked, each
// with the code answered (in the envelope, status 200) when it is missing or
// blank.
struct ProxyParam {
  std::string_view name;
  errors::ErrorCode code;
};
inline constexpr ProxyParam kProxyParams[] = {
    {"serviceName", entity::kRequestParameterServiceNameIncorrect},
    {"servicePort", entity::kRequestParameterServicePortIncorrect},
    {"serviceApiPath", entity::kRequestParameterServiceApiPathIncorrect},
};
// The batch route's comma-separated node ids; without them the answer is
// kRequestParameterNodeIdIncorrect.
inline constexpr std::string_view kProxyNodeIdsParam = "nodeIds";
// The method the remote service is called with; the request's own when absent.
inline constexpr std::string_view kProxyMethodParam = "method";

// The single-node proxy's handler, bound to `svc_ctx`'s client and error
// parser.
rest::Handler InvokeNodeServiceHandler(const svc::ServiceContext& svc_ctx);
// The batch proxy's handler, bound to `svc_ctx`'s client and error parser.
rest::Handler BatchInvokeNodeServiceHandler(const svc::ServiceContext& svc_ctx);

// The first value of query parameter `name`, blanks at both ends removed;
// empty when absent. '+' reads as a blank; pairs that do not decode are
// skipped.
std::string QueryValue(std::string_view raw_query, std::string_view name);

// A header name in canonical form: the first letter and every letter after a
// hyphen upper case, the rest lower case ("content-type" gives
// "Content-Type"). Names that are not HTTP tokens stay as they are.
std::string CanonicalHeaderKey(std::string_view name);

// The request's headers as forwarded: canonical name to the first value of
// that name; the Host header is not among them.
std::map<std::string, std::string> ForwardedHeaders(const rest::HttpRequest& request);

// True for headers that carry credentials (Authorization, Cookie, API keys,
// tokens and the like); their values never reach the log.
bool IsCredentialHeader(std::string_view name);

// The header map as the log shows it, "map[Name:value ...]" in name order,
// with the values of credential headers replaced by "[REDACTED]".
std::string HeaderLogText(const std::map<std::string, std::string>& headers);
// The same map in an answer message, redacted the same way, for the log.
void RedactForLog(pb::InvokeResponse& response);

// The JSON document the batch route answers with (keys in byte order at
// every level, HTML-safe escapes, bodies in base64). An entry of `responses`
// whose value was absent is written {}, one whose value came empty in full;
// `wire`, the bytes `response` was parsed from, tells which is which. Without
// them (a message made in memory) an empty value is taken for an absent one.
std::string BatchAnswerJson(const pb::BatchInvokeNodeServiceResponse& response,
                            std::optional<std::string_view> wire = std::nullopt);

// Whether `code` can be sent as the final status of an answer.
bool IsSendableStatus(int32_t code);

// Where the probe stores uploads, relative to the working directory.
inline constexpr std::string_view kUploadDir = "./uploads";

// The upload probe's handler; its route must stream its body. The probe uses
// nothing of the service context.
rest::Handler FormDataHandler(const svc::ServiceContext& svc_ctx);

// The extension a stored upload keeps: from the last dot of the last path
// element of `file_name`, and only when it is made of letters, digits, "-"
// and "_" (at most 32 bytes); empty otherwise.
std::string StoredExtension(std::string_view file_name);

// Stores `upload` in `dir` (made when missing) as "<nanoseconds><extension>",
// logging each step; an empty upload is not stored. Blocks on the disk: call
// it off the event loop.
errors::Error saveFile(const Context& ctx, const multipart::File& upload,
                       std::string_view file_name, const std::string& dir);

}  // namespace qel::app::serverutil
