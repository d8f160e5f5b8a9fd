#include "cmd/qel-bff-api/internal/handler/apidoc.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "cmd/qel-bff-api/internal/entity/codes.h"
#include "cmd/qel-bff-api/internal/serverutil/serverutil.h"
#include "cmd/qel-bff-api/internal/types/contract.h"
#include "framework/errors/error_code.h"
#include "framework/rest/router.h"

#ifndef QEL_API_VERSION
#error "QEL_API_VERSION comes from the project version"
#endif

namespace qel::app::handler::apidoc {
namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kTextType = "text/plain";

json::value Ref(std::string_view kind, std::string_view name) {
  return {{"$ref", "#/components/" + std::string(kind) + "/" + std::string(name)}};
}

// The route table's `:name` segments as OpenAPI's `{name}`.
std::string OpenApiPath(std::string_view path) {
  std::string out;
  for (std::string_view seg : rest::SplitPath(path)) {
    out += '/';
    if (!seg.empty() && seg.front() == ':') {
      out += '{';
      out += seg.substr(1);
      out += '}';
    } else {
      out += seg;
    }
  }
  return out;
}

// Every code an envelope may carry with its English text: success, then the
// program's codes in their table's order.
json::value CodeSchema() {
  std::vector<errors::ErrorCode> codes = {entity::kSucceed};
#define QEL_LIST_PROGRAM_CODE(name, value) codes.push_back(entity::k##name);
  QEL_PROGRAM_CODES(QEL_LIST_PROGRAM_CODE)
#undef QEL_LIST_PROGRAM_CODE
  json::array one_of;
  for (errors::ErrorCode c : codes) {
    one_of.push_back(json::object{{"const", c.value()}, {"title", c.Error()}});
  }
  return {{"description",
           "The API code of an answer: 0 is success, any other value a failure. `message` is "
           "the code's English text (each value's title here), `friendly_message` its text in "
           "the language the request's Accept-Language asks for (English, Simplified or "
           "Traditional Chinese)."},
          {"type", "integer"},
          {"format", "int64"},
          {"oneOf", std::move(one_of)}};
}

// A plain-text answer of the server itself; `pattern` matches its body.
json::value PlainAnswer(std::string description, std::string_view pattern,
                        bool with_allow = false) {
  json::object headers{{"X-Content-Type-Options",
                        {{"required", true}, {"schema", {{"type", "string"}, {"const", "nosniff"}}}}}};
  if (with_allow) {
    headers["Allow"] = {{"description", "The methods the path has, comma separated."},
                        {"required", true},
                        {"schema", {{"type", "string"}}}};
  }
  json::object schema{{"type", "string"}};
  if (!pattern.empty()) schema["pattern"] = pattern;
  return {{"description", std::move(description)},
          {"headers", std::move(headers)},
          {"content", {{kTextType, {{"schema", std::move(schema)}}}}}};
}

// What a conditional GET adds: the validator on its 200 answer, the header
// that sends it back, and the answer when it still holds.
void AddValidators(Operation& op) {
  json::value& params = op.object["parameters"];
  if (!params.is_array()) params = json::array();
  params.as_array().push_back(json::object{
      {"name", "If-None-Match"},
      {"in", "header"},
      {"required", false},
      {"description",
       "ETags of answers the client holds; when one is the current answer's, it is answered "
       "304 without a body."},
      {"schema", {{"type", "string"}}}});
  json::object& responses = op.object["responses"].as_object();
  json::value& ok = responses["200"];
  if (!ok.is_object()) ok = json::object();
  json::value& headers = ok.as_object()["headers"];
  if (!headers.is_object()) headers = json::object();
  headers.as_object()["ETag"] = {
      {"description", "A strong validator of the exact body sent (one per Content-Encoding)."},
      {"required", true},
      {"schema", {{"type", "string"}, {"pattern", "^\"[0-9a-f]{32}\"$"}}}};
  responses["304"] = Ref("responses", "NotModified");
}

json::object ServerResponses() {
  return {
      {"NotModified",
       {{"description",
         "The answer has not changed since the one whose ETag If-None-Match holds: no body."},
        {"headers", {{"ETag", {{"required", true}, {"schema", {{"type", "string"}}}}}}}}},
      {"BadRequest",
       PlainAnswer("The request could not be read (a malformed head, target or path, or a gzip "
                   "body that does not inflate). Also the contract query's answer when its "
                   "framework binding fails: then the body is the binding's error text.",
                   "")},
      {"NotFound", PlainAnswer("No route has this path.", "^404 page not found")},
      {"MethodNotAllowed",
       PlainAnswer("The path has routes, none for this method.", "^405 method not allowed",
                   /*with_allow=*/true)},
      {"PayloadTooLarge",
       PlainAnswer("The body (or its inflated form) is larger than `MaxBytes`.",
                   "^413 request entity too large")},
      {"InternalError",
       PlainAnswer("A handler failed unexpectedly (`Recover`), or its answer could not be "
                   "encoded.",
                   "")},
      {"Unavailable",
       PlainAnswer("The request's deadline (`Timeout`) passed (\"503 request timeout\"), or "
                   "`Breaker`, `MaxConns` or `Shedding` refused it (\"503 service "
                   "unavailable\").",
                   "^503 (request timeout|service unavailable)")},
  };
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A proxy or probe row answers every method: each method's operation id
// carries the method.
void NameForMethod(Operation& op, std::string_view name) {
  std::string m = Lower(op.method);
  m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  Name(op, std::string(name) + m);
}

json::value Query(std::string_view name, bool required, std::string description) {
  return {{"name", name},
          {"in", "query"},
          {"required", required},
          {"description", std::move(description)},
          {"schema", {{"type", "string"}}}};
}

// The proxy's query keys, from the table its handler checks them by.
json::array ProxyParameters() {
  json::array params;
  for (const serverutil::ProxyParam& p : serverutil::kProxyParams) {
    params.push_back(
        Query(p.name, true,
              "Without it (or blank) the answer is the envelope with code " +
                  std::to_string(p.code.value()) + " (" + p.code.Error() + ")."));
  }
  params.push_back(Query(serverutil::kProxyMethodParam, false,
                         "The method the remote service is called with; the request's own "
                         "when absent."));
  return params;
}

bool TakesBody(std::string_view method) { return method != "GET" && method != "HEAD"; }

}  // namespace

void Name(Operation& op, std::string_view name) {
  std::string summary;
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c)) && !summary.empty()) {
      summary += ' ';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    summary += c;
  }
  op.object["operationId"] = name;
  op.object["summary"] = summary;
  std::vector<std::string_view> segments = rest::SplitPath(op.path);
  op.object["tags"] = json::array{segments.size() > 1 ? segments[1] : segments[0]};
}

void AddPatternParameters(Operation& op, const json::array& declared) {
  json::array added;
  for (std::string_view seg : rest::SplitPath(op.path)) {
    if (seg.empty() || seg.front() != ':') continue;
    std::string_view name = seg.substr(1);
    bool found = false;
    for (const json::value& p : declared) {
      found = found || (p.at("in").as_string() == "path" && p.at("name").as_string() == name);
    }
    if (found) continue;
    added.push_back(json::object{{"name", name},
                                 {"in", "path"},
                                 {"required", true},
                                 {"schema", {{"type", "string"}, {"minLength", 1}}}});
  }
  if (added.empty()) return;
  json::value& params = op.object["parameters"];
  if (!params.is_array()) params = json::array();
  for (json::value& p : added) params.as_array().push_back(std::move(p));
}

void AddServerAnswers(Operation& op) {
  json::object& responses = op.object["responses"].as_object();
  responses["400"] = Ref("responses", "BadRequest");
  responses["413"] = Ref("responses", "PayloadTooLarge");
  responses["500"] = Ref("responses", "InternalError");
  responses["503"] = Ref("responses", "Unavailable");
}

json::value EnvelopeSchema(json::value schema, bool data_always) {
  json::object& s = schema.as_object();
  // A named envelope (the one without data) is patched where it is defined.
  if (!s.contains("properties")) return schema;
  // The key the code is written under, from the envelope's own table.
  std::string_view code_key;
  record::ForEachField<entity::CommonResponse>([&](const auto& f) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Type, std::int64_t>) {
      if (f.member == &entity::CommonResponse::code) code_key = f.OutputKey();
    }
  });
  s["properties"].as_object()[code_key] = Ref("schemas", "ApiCode");
  if (!data_always) {
    json::array kept;
    std::string_view data_key = std::get<1>(record::kFieldsOf<entity::DataResponse<int>>).OutputKey();
    for (json::value& k : s["required"].as_array()) {
      if (k.as_string() != data_key) kept.push_back(std::move(k));
    }
    s["required"] = std::move(kept);
  }
  return schema;
}

void DescribeQueryContracts(Operation& op) {
  DescribeEnvelope<types::QueryContractsRequest, types::QueryContractsResponse>(op,
                                                                               "QueryContracts");
  // The route's own binding reads the dotted keys "<form key>.<JSON key>" of
  // the paging and filter records; list keys may repeat.
  json::array params;
  record::ForEachField<types::QueryContractsRequest>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Type;
    record::ForEachField<M>([&](const auto& inner) {
      json::value s = op.schemas.RequestObject<M>().at("properties").at(inner.json.name);
      // A query value is never null.
      if (s.at("type").is_array()) s.as_object()["type"] = s.at("type").at(0);
      params.push_back(json::object{{"name", std::string(f.form.name) + "." +
                                                 std::string(inner.json.name)},
                                    {"in", "query"},
                                    {"required", false},
                                    {"explode", true},
                                    {"schema", std::move(s)}});
    });
  });
  op.object["parameters"] = std::move(params);
  op.object["description"] =
      "A failure of the framework binding is answered 400 with its text as plain text; a "
      "value of `paging_config.offset` or `paging_config.limit` that is not a decimal integer "
      "is answered in the envelope.";
}

void DescribeInvokeNodeService(Operation& op) {
  NameForMethod(op, "InvokeNodeService");
  op.object["description"] =
      "Forwards the request (method, headers, body) to the service `serviceName` on "
      "`servicePort` of node `node_id`, through the backend, and answers with the remote "
      "service's status, headers and body (Content-Type application/json). A missing "
      "parameter or a failed backend call is answered with the envelope without `data`.";
  json::array params = ProxyParameters();
  AddPatternParameters(op, params);
  for (json::value& p : op.object["parameters"].as_array()) params.push_back(std::move(p));
  op.object["parameters"] = std::move(params);
  if (TakesBody(op.method)) {
    op.object["requestBody"] = {{"required", false},
                                {"content", {{"*/*", {{"schema", json::object{}}}}}}};
  }
  json::value envelope = EnvelopeSchema(op.schemas.Answer<entity::CommonResponse>(), true);
  op.object["responses"] = {
      {"200",
       {{"description", "The remote service's answer, or the envelope of a failure."},
        {"content",
         {{kJsonType,
           {{"schema",
             {{"anyOf",
               json::array{envelope, {{"description", "The remote service's answer."}}}}}}}}}}}},
      {"default",
       {{"description", "The remote service's answer with its own status."},
        {"content", {{kJsonType, {{"schema", json::object{}}}}}}}}};
  AddServerAnswers(op);
}

void DescribeBatchInvokeNodeService(Operation& op) {
  NameForMethod(op, "BatchInvokeNodeService");
  op.object["description"] =
      "Forwards the request to the same service on each node of `nodeIds` through the "
      "backend and answers every node's answer in one JSON document (keys in byte order, "
      "bodies in base64). A missing parameter or a failed backend call is answered with "
      "the envelope without `data`.";
  json::array params = ProxyParameters();
  params.push_back(Query(serverutil::kProxyNodeIdsParam, true,
                         "Comma-separated node ids; without them the answer is the envelope "
                         "with code " +
                             std::to_string(entity::kRequestParameterNodeIdIncorrect.value()) +
                             " (" + entity::kRequestParameterNodeIdIncorrect.Error() + ")."));
  op.object["parameters"] = std::move(params);
  if (TakesBody(op.method)) {
    op.object["requestBody"] = {{"required", false},
                                {"content", {{"*/*", {{"schema", json::object{}}}}}}};
  }
  json::value envelope = EnvelopeSchema(op.schemas.Answer<entity::CommonResponse>(), true);
  op.object["responses"] = {
      {"200",
       {{"description", "Every node's answer by node id, or the envelope of a failure."},
        {"content",
         {{kJsonType,
           {{"schema",
             {{"anyOf",
               json::array{envelope,
                           {{"type", "object"},
                            {"description", "The backend's batch answer as JSON."}}}}}}}}}}}}};
  AddServerAnswers(op);
}

void DescribeFormData(Operation& op) {
  NameForMethod(op, "TestCallHttpWithFormData");
  op.object["description"] =
      "The upload probe: stores the first file of each multipart/form-data field under "
      "./uploads and answers the two bytes `ok`, whatever the body held. The body streams "
      "to disk past 1 MiB; `MaxBytes` bounds it.";
  if (TakesBody(op.method)) {
    op.object["requestBody"] = {
        {"required", false},
        {"content",
         {{"multipart/form-data",
           {{"schema",
             {{"type", "object"},
              {"additionalProperties", {{"type", "string"}, {"contentMediaType", "application/octet-stream"}}}}}}}}}};
  }
  op.object["responses"] = {
      {"200",
       {{"description", "The text `ok` (sent with Content-Type application/json)."},
        {"content", {{kJsonType, {{"schema", {{"type", "string"}, {"const", "ok"}}}}}}}}}};
  AddServerAnswers(op);
}

std::string Document(std::span<const Route> routes) {
  openapi::Schemas schemas;
  json::object paths;
  for (const Route& r : routes) {
    json::value& item = paths[OpenApiPath(r.path)];
    if (!item.is_object()) item = json::object();
    json::object operation;
    Operation op{r.method, r.path, operation, schemas};
    r.describe(op);
    if (r.conditional) AddValidators(op);
    item.as_object()[Lower(r.method)] = std::move(operation);
  }
  json::object components{{"schemas", json::object{{"ApiCode", CodeSchema()}}},
                          {"responses", ServerResponses()}};
  for (const auto& kv : schemas.components()) {
    components["schemas"].as_object()[kv.key()] =
        kv.key() == openapi::ComponentName<entity::CommonResponse>()
            ? EnvelopeSchema(kv.value(), true)
            : kv.value();
  }
  json::array tags;
  std::vector<std::string> seen;
  for (const auto& item : paths) {
    for (const auto& operation : item.value().as_object()) {
      std::string tag(operation.value().at("tags").at(0).as_string());
      if (std::find(seen.begin(), seen.end(), tag) != seen.end()) continue;
      seen.push_back(tag);
      tags.push_back(json::object{{"name", tag}, {"description", "Routes under /…/" + tag + "."}});
    }
  }
  json::value doc = {
      {"openapi", "3.1.0"},
      {"info",
       {{"title", "qel-bff-api"},
        {"version", QEL_API_VERSION},
        {"description",
         "The HTTP/JSON API of qel-bff-api, generated from its route table and record field "
         "tables. Envelope routes answer status 200 with `code`, `message` and "
         "`friendly_message` (the text in the language of Accept-Language), and the answer "
         "under `data`. JSON body keys also match without regard to letter case; query keys "
         "of POST, PUT and PATCH requests may also come in a URL-encoded body. An unknown "
         "path is answered 404 (components.responses.NotFound), a known path asked with "
         "another method 405 with Allow (components.responses.MethodNotAllowed). Answers of a "
         "text or JSON type and at least 1 KiB come compressed (br, zstd or gzip) when "
         "Accept-Encoding takes one, with Vary: Accept-Encoding."},
        {"license", {{"name", "Proprietary"}, {"identifier", "LicenseRef-Proprietary"}}}}},
      {"servers", json::array{{{"url", "/"}, {"description", "The service itself"}}}},
      {"security", json::array()},
      {"tags", std::move(tags)},
      {"paths", std::move(paths)},
      {"components", std::move(components)}};
  return openapi::Pretty(doc);
}

}  // namespace qel::app::handler::apidoc
