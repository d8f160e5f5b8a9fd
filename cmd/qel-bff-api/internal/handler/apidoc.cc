/*
 * Builds the OpenAPI 3.1 document of the API as text from the route table. Document gives each
 * route an Operation that refers to a fresh JSON object and to one schema collection shared by all
 * routes; the route's describe function fills both through the helpers here. The helpers depend on
 * order: those that append parameters must follow any assignment of the whole list, and
 * AddServerAnswers and AddValidators need the `responses` object to exist. Components are
 * assembled after the last route, when the shared collection is complete.
 */
#include "cmd/qel-bff-api/internal/handler/apidoc.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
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

// Ref("schemas", "ApiCode") gives {"$ref": "#/components/schemas/ApiCode"}. Nothing here checks
// that the target exists, so a name must equal the key Document stores the component under.
json::value Ref(std::string_view kind, std::string_view name) {
  return {{"$ref", "#/components/" + std::string(kind) + "/" + std::string(name)}};
}

// The route table's `:name` segments as OpenAPI's `{name}`.
std::string OpenApiPath(std::string_view path) {
  std::string out;
  for (std::string_view seg : rest::SplitPath(path)) {
    out += '/';
    // The emptiness test must come first, since front() of an empty view is undefined. A segment
    // `:id` becomes `{id}`; other segments are copied as they are.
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

// Every code an envelope may carry, named as in the code table, with its
// English text: success, then the program's codes in their table's order.
json::value CodeSchema() {
  // Success is put in by hand because QEL_PROGRAM_CODES does not contain 0.
  std::vector<openapi::NamedInteger> codes = {
      {entity::kSucceed.value(), "Succeed", entity::kSucceed.Error()}};
// Expands to one push_back for each row of the code table, so a new code reaches the document by
// itself; NodeNotExists, for one, becomes 200013 with that name and its English text.
#define QEL_LIST_PROGRAM_CODE(name, number) \
  codes.push_back({entity::k##name.value(), #name, entity::k##name.Error()});
  QEL_PROGRAM_CODES(QEL_LIST_PROGRAM_CODE)
#undef QEL_LIST_PROGRAM_CODE
  return openapi::IntegerEnum(
      "The API code of an answer: 0 is success, any other value a failure. `message` is the "
      "code's English text (each value's description here), `friendly_message` its text in "
      "the language the request's Accept-Language asks for (English, Simplified or "
      "Traditional Chinese).",
      codes);
}

// The request headers the service reads, as parameters operations refer to.
json::object HeaderParameters() {
  // The keys below (AcceptLanguage and so on) are component names, which AddHeaders uses in its
  // references; the header's real name is the `name` inside. Renaming a key here means changing
  // AddHeaders as well.
  auto header = [](std::string_view name, std::string_view description) {
    return json::object{{"name", name},
                        {"in", "header"},
                        {"required", false},
                        {"description", description},
                        {"schema", {{"type", "string"}}}};
  };
  return {
      {"AcceptLanguage",
       header("Accept-Language",
              "Languages the caller reads, best first (\"zh-CN,zh;q=0.9,en;q=0.8\"): sets the "
              "language of the envelope's `friendly_message` (English, Simplified or Traditional "
              "Chinese); without a match, the service's default language.")},
      {"Traceparent",
       header("traceparent",
              "W3C trace context: with tracing on, the request joins the caller's trace, and its "
              "trace id reaches the service's log lines.")},
      {"ContentEncoding",
       header("Content-Encoding",
              "`gzip` when the body is gzip-compressed; the service inflates it before reading "
              "it (an inflated body over `MaxBytes` is answered 413).")},
  };
}

// A plain-text answer of the server itself; `body` is the schema of its text.
json::value PlainAnswer(std::string description, json::object body, bool with_allow = false) {
  json::object headers{
      {"X-Content-Type-Options",
       {{"required", true}, {"schema", {{"type", "string"}, {"const", "nosniff"}}}}}};
  if (with_allow) {
    headers["Allow"] = {{"description", "The methods the path has, comma separated."},
                        {"required", true},
                        {"schema", {{"type", "string"}}}};
  }
  json::object schema{{"type", "string"}};
  // `body` adds to the bare string schema and, on an equal key, replaces: Exactly's {"const",
  // "description"} gives a string schema with those two members. `body` was passed by value, so
  // its members can be moved out.
  for (auto& member : body) schema[member.key()] = std::move(member.value());
  return {{"description", std::move(description)},
          {"headers", std::move(headers)},
          {"content", {{kTextType, {{"schema", std::move(schema)}}}}}};
}

// The texts of a plain answer: exactly `text`, or one of `texts`.
json::object Exactly(std::string_view text, std::string_view description) {
  return {{"const", text}, {"description", description}};
}
json::object OneOf(std::initializer_list<std::string_view> texts, std::string_view description) {
  json::array values;
  // Each text becomes a schema of its own, so a reader of the document sees the fixed alternatives
  // rather than a free string.
  for (std::string_view t : texts) values.push_back(json::object{{"const", t}});
  return {{"oneOf", std::move(values)}, {"description", description}};
}

// The 401 of a request signature the service refuses, with what to sign.
json::value UnauthorizedAnswer() {
  json::value answer = PlainAnswer(
      "The request signature is missing (under `Signature.Strict`) or does not verify: see "
      "components.securitySchemes.RequestSignature.",
      Exactly("401 unauthorized\n", "The fixed text."));
  // Added afterwards because PlainAnswer knows only its common header and Allow. It sets `headers`
  // on each answer it makes, so `at` finds the object here.
  answer.at("headers").as_object()["Accept-Signature"] = {
      {"description",
       "What to sign (RFC 9421 section 5.1): `sig1=(\"@method\" \"@target-uri\" "
       "\"content-digest\");created;alg=\"hmac-sha256\"`, without content-digest for a "
       "request without a body."},
      {"required", true},
      {"schema", {{"type", "string"}}}};
  return answer;
}

// The request signature scheme (setting `Signature`); OpenAPI has no type
// for HTTP message signatures, so it is described as the header it rides in.
json::value SignatureScheme() {
  return {{"type", "apiKey"},
          {"in", "header"},
          {"name", "Signature"},
          {"description",
           "HTTP Message Signatures (RFC 9421), algorithm hmac-sha256, when the service's "
           "`Signature` setting names keys (with `Strict` every request must be signed; "
           "otherwise an unsigned request passes and a signed one must verify). "
           "`Signature-Input` covers `@method` and `@target-uri` (or `@authority`, `@path` and "
           "`@query`), and `content-digest` (RFC 9530, sha-256) when there is a body; `created` "
           "is required, within `Expiry` and at most 30 s ahead; a `nonce` is accepted once. "
           "`keyid` is the lowercase hex SHA-256 of the DER public key of one of the service's "
           "RSA keys, a dot, and the client's HMAC key (at least 32 bytes) encrypted for that "
           "key with RSA-OAEP-SHA256, in unpadded base64url. A refusal is "
           "components.responses.Unauthorized."}};
}

// What a conditional GET adds: the validator on its 200 answer, the header
// that sends it back, and the answer when it still holds.
void AddValidators(Operation& op) {
  // Indexing creates a null member when the operation has no parameters yet; the check turns that
  // into an array and leaves an existing list as it is, so the new header is appended.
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
  // as_object() fails unless `responses` is already an object, so this must run after the route's
  // describe function, as Document does.
  json::object& responses = op.object["responses"].as_object();
  // The 200 answer and its headers are created only if missing; a description, content or other
  // header already there is kept and ETag is added beside it.
  json::value& ok = responses["200"];
  if (!ok.is_object()) ok = json::object();
  json::value& headers = ok.as_object()["headers"];
  if (!headers.is_object()) headers = json::object();
  // The pattern includes the quotes, which are part of an ETag's value: 32 lowercase hex digits
  // between them, 34 characters in all.
  headers.as_object()["ETag"] = {
      {"description", "A strong validator of the exact body sent (one per Content-Encoding)."},
      {"required", true},
      {"schema", {{"type", "string"}, {"pattern", "^\"[0-9a-f]{32}\"$"}}}};
  // Added last: inserting into `responses` may move its members, and `ok` and `headers` above are
  // references into it.
  responses["304"] = Ref("responses", "NotModified");
}

// The keys are the names AddServerAnswers and AddValidators refer to. NotFound and
// MethodNotAllowed are referred to by no operation, because a request that gets them matched none;
// the document's general description names them instead. Where a text is fixed, its final newline
// belongs to the value.
json::object ServerResponses() {
  return {
      {"Unauthorized", UnauthorizedAnswer()},
      {"NotModified",
       {{"description",
         "The answer has not changed since the one whose ETag If-None-Match holds: no body."},
        {"headers", {{"ETag", {{"required", true}, {"schema", {{"type", "string"}}}}}}}}},
      {"BadRequest",
       PlainAnswer("The request could not be read (a malformed head, target or path, or a gzip "
                   "body that does not inflate). Also the contract query's answer when its "
                   "framework binding fails: then the body is the binding's error text.",
                   {{"description",
                     "\"400 Bad Request\" for a request that cannot be read, \"400 bad request: "
                     "invalid gzip body\\n\" for a gzip body that does not inflate, or the "
                     "contract query's binding error text."},
                    {"minLength", 1}})},
      {"NotFound",
       PlainAnswer("No route has this path.", Exactly("404 page not found\n", "The fixed text."))},
      {"MethodNotAllowed", PlainAnswer("The path has routes, none for this method.",
                                       Exactly("405 method not allowed\n", "The fixed text."),
                                       /*with_allow=*/true)},
      {"PayloadTooLarge",
       PlainAnswer("The body (or its inflated form) is larger than `MaxBytes`.",
                   Exactly("413 request entity too large\n", "The fixed text."))},
      {"InternalError",
       PlainAnswer("A handler failed unexpectedly (`Recover`), or its answer could not be "
                   "encoded.",
                   {{"description", "The failure's text."}})},
      {"Unavailable",
       PlainAnswer("The request's deadline (`Timeout`) passed, or `Breaker`, `MaxConns` or "
                   "`Shedding` refused it.",
                   OneOf({"503 request timeout\n", "503 service unavailable\n"},
                         "\"503 request timeout\" when the deadline passed, \"503 service "
                         "unavailable\" when the request was refused."))},
  };
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A proxy or probe row answers every method: each method's operation id
// carries the method.
void NameForMethod(Operation& op, std::string_view name) {
  // GET and "InvokeNodeService" give the operation id InvokeNodeServiceGet. OpenAPI requires
  // operation ids to be unique, which one name shared by several methods would break. The method
  // must not be empty, since its first letter is replaced.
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
  // Key, code and text come from the same row the handler checks, so a row added to the table
  // shows up in both proxy operations.
  for (const serverutil::ProxyParam& p : serverutil::kProxyParams) {
    params.push_back(Query(p.name, true,
                           "Without it (or blank) the answer is the envelope with code " +
                               std::to_string(p.code.value()) + " (" + p.code.Error() + ")."));
  }
  // The one optional key, kept apart from the table because leaving it out leads to no error code.
  params.push_back(Query(serverutil::kProxyMethodParam, false,
                         "The method the remote service is called with; the request's own "
                         "when absent."));
  return params;
}

// Compares exactly, so the route table's methods must be in upper case. Methods other than these
// two, DELETE included, are described with an optional body.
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
  // The tag is the path's second segment, or the first when there is only one: /a/b/c gets the tag
  // b. Document reads the first tag of each operation, so a describe function that never reaches
  // Name makes that lookup fail.
  op.object["tags"] = json::array{segments.size() > 1 ? segments[1] : segments[0]};
}

// Adds a required string parameter for each `:name` segment that `declared` does not already
// describe as a path parameter. The entries of `declared` must carry `in` and `name` themselves: a
// bare $ref, such as AddHeaders appends, has neither and makes the lookup fail, so headers are
// added later.
void AddPatternParameters(Operation& op, const json::array& declared) {
  json::array added;
  for (std::string_view seg : rest::SplitPath(op.path)) {
    if (seg.empty() || seg.front() != ':') continue;
    std::string_view name = seg.substr(1);
    bool found = false;
    for (const json::value& p : declared) {
      // The place is compared along with the name, because a query parameter may share its name
      // with a path segment without describing it.
      found = found || (p.at("in").as_string() == "path" && p.at("name").as_string() == name);
    }
    if (found) continue;
    added.push_back(json::object{{"name", name},
                                 {"in", "path"},
                                 {"required", true},
                                 {"schema", {{"type", "string"}, {"minLength", 1}}}});
  }
  // Returning here leaves an operation without pattern segments untouched; indexing `parameters`
  // below would create the member.
  if (added.empty()) return;
  json::value& params = op.object["parameters"];
  if (!params.is_array()) params = json::array();
  for (json::value& p : added) params.as_array().push_back(std::move(p));
}

// Appends references to the shared header parameters. Accept-Language is listed only for routes
// that answer with the envelope, since it chooses the language of friendly_message. Call it after
// the last assignment to `parameters`, which would otherwise drop these entries.
void AddHeaders(Operation& op, bool envelope, bool gzip_body) {
  json::value& params = op.object["parameters"];
  if (!params.is_array()) params = json::array();
  if (envelope) params.as_array().push_back(Ref("parameters", "AcceptLanguage"));
  params.as_array().push_back(Ref("parameters", "Traceparent"));
  if (gzip_body) params.as_array().push_back(Ref("parameters", "ContentEncoding"));
}

// Adds the answers the server can give in place of the handler's. `responses` must already be an
// object, and an entry with one of these statuses is replaced, so call it once the route's own
// answers are set.
void AddServerAnswers(Operation& op) {
  json::object& responses = op.object["responses"].as_object();
  responses["400"] = Ref("responses", "BadRequest");
  responses["401"] = Ref("responses", "Unauthorized");
  responses["413"] = Ref("responses", "PayloadTooLarge");
  responses["500"] = Ref("responses", "InternalError");
  responses["503"] = Ref("responses", "Unavailable");
}

// Replaces the envelope's plain integer `code` by a reference to the ApiCode list and, when
// `data_always` is false, takes `data` out of the required keys. It works on its own copy of the
// schema. A schema that is only a reference comes back unchanged; Document passes the
// CommonResponse component itself through here to patch it.
json::value EnvelopeSchema(json::value schema, bool data_always) {
  json::object& s = schema.as_object();
  // A named envelope (the one without data) is patched where it is defined.
  if (!s.contains("properties")) return schema;
  // The key the code is written under, from the envelope's own table.
  std::string_view code_key;
  record::ForEachField<entity::CommonResponse>([&](const auto& f) {
    // Pointers to members of different types cannot be compared, so fields that are not int64 must
    // be discarded at compile time, before the comparison with `code`.
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Type, std::int64_t>) {
      if (f.member == &entity::CommonResponse::code) code_key = f.OutputKey();
    }
  });
  json::value& code = s["properties"].as_object()[code_key];
  // The reference is built completely before it replaces `code`, because `d` points into the old
  // value. The field's description is kept next to $ref, which OpenAPI 3.1 allows.
  json::value ref = Ref("schemas", "ApiCode");
  if (const json::value* d = code.as_object().if_contains("description")) {
    ref.as_object()["description"] = *d;
  }
  code = std::move(ref);
  if (!data_always) {
    json::array kept;
    // Index 1 is `data` because DataResponse::Fields lists the embedded envelope first; reordering
    // that tuple would drop the wrong key. Any T would do here, since the key does not depend on
    // it.
    std::string_view data_key =
        std::get<1>(record::kFieldsOf<entity::DataResponse<int>>).OutputKey();
    for (json::value& k : s["required"].as_array()) {
      if (k.as_string() != data_key) kept.push_back(std::move(k));
    }
    s["required"] = std::move(kept);
  }
  return schema;
}

// Starts from the common envelope description and then replaces the parameters, because this route
// takes its input as dotted query keys. The two nested loops pair each outer field's form key with
// each inner field's JSON key, giving names such as paging_config.offset.
void DescribeQueryContracts(Operation& op) {
  DescribeEnvelope<types::QueryContractsRequest, types::QueryContractsResponse>(op,
                                                                                "QueryContracts");
  // The route's own binding reads the dotted keys "<form key>.<JSON key>" of
  // the paging and filter records; list keys may repeat.
  json::array params;
  record::ForEachField<types::QueryContractsRequest>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Type;
    record::ForEachField<M>([&](const auto& inner) {
      // A copy of the field's schema, so the edits below do not touch the shared one. The
      // description is erased because the parameter itself carries it.
      json::value s = op.schemas.RequestObject<M>().at("properties").at(inner.json.name);
      s.as_object().erase("description");
      // A query value is never null.
      if (s.at("type").is_array()) s.as_object()["type"] = s.at("type").at(0);
      params.push_back(
          json::object{{"name", std::string(f.form.name) + "." + std::string(inner.json.name)},
                       {"in", "query"},
                       {"required", false},
                       {"description", inner.description},
                       {"explode", true},
                       {"schema", std::move(s)}});
    });
  });
  // Assigned as a whole, discarding any list set before, so the header references have to come
  // after it.
  op.object["parameters"] = std::move(params);
  AddHeaders(op, /*envelope=*/true, /*gzip_body=*/false);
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
      "service's status, headers and body, sent with Content-Type application/json whatever "
      "the body is. A missing parameter or a failed backend call is answered 200 with the "
      "envelope without `data`.";
  json::array params = ProxyParameters();
  // Writes the node id parameter into op.object, not into `params`; the loop below describes it
  // and moves it behind the query keys, and the assignment then stores the joined list. The loop
  // gives each path parameter the same description, so it suits a path with one `:name` segment,
  // and with none as_array() would fail.
  AddPatternParameters(op, params);
  for (json::value& p : op.object["parameters"].as_array()) {
    p.as_object()["description"] = "Id of the node whose service is called.";
    params.push_back(std::move(p));
  }
  op.object["parameters"] = std::move(params);
  AddHeaders(op, /*envelope=*/true, /*gzip_body=*/false);
  if (TakesBody(op.method)) {
    op.object["requestBody"] = {
        {"required", false},
        {"description", "Forwarded to the remote service as it is."},
        {"content", {{"*/*", {{"schema", {{"description", "Any content."}}}}}}}};
  }
  // The plain envelope has no `data`, so nothing has to leave its required keys and the flag is
  // true.
  json::value envelope = EnvelopeSchema(op.schemas.Answer<entity::CommonResponse>(), true);
  constexpr std::string_view kPassThrough =
      "The remote service's body as it sent it, which need not be JSON.";
  // The 200 answer uses anyOf because the pass-through schema has only a description and so
  // accepts any value: an envelope matches both branches, which oneOf would reject. `default`
  // covers the statuses not listed, while those that AddServerAnswers adds afterwards are
  // described by their own entries.
  op.object["responses"] = {
      {"200",
       {{"description",
         "The remote service's answer when it answered 200, or the envelope of a failure."},
        {"content",
         {{kJsonType,
           {{"schema", {{"anyOf", json::array{envelope, {{"description", kPassThrough}}}}}}}}}}}},
      {"default",
       {{"description", "The remote service's answer with its own status and headers."},
        {"content", {{kJsonType, {{"schema", {{"description", kPassThrough}}}}}}}}}};
  AddServerAnswers(op);
}

void DescribeBatchInvokeNodeService(Operation& op) {
  NameForMethod(op, "BatchInvokeNodeService");
  op.object["description"] =
      "Forwards the request to the same service on each node of `nodeIds` through the "
      "backend and answers every node's answer in one JSON document (BatchInvokeAnswer). A "
      "missing parameter or a failed backend call is answered with the envelope without "
      "`data`.";
  json::array params = ProxyParameters();
  // The nodes come as one query value here and not as a path segment, so there is no call to
  // AddPatternParameters.
  params.push_back(Query(serverutil::kProxyNodeIdsParam, true,
                         "Comma-separated node ids; without them the answer is the envelope "
                         "with code " +
                             std::to_string(entity::kRequestParameterNodeIdIncorrect.value()) +
                             " (" + entity::kRequestParameterNodeIdIncorrect.Error() + ")."));
  op.object["parameters"] = std::move(params);
  AddHeaders(op, /*envelope=*/true, /*gzip_body=*/false);
  if (TakesBody(op.method)) {
    op.object["requestBody"] = {
        {"required", false},
        {"description", "Forwarded to each remote service as it is."},
        {"content", {{"*/*", {{"schema", {{"description", "Any content."}}}}}}}};
  }
  json::value envelope = EnvelopeSchema(op.schemas.Answer<entity::CommonResponse>(), true);
  // oneOf works here, unlike for the single call: BatchInvokeAnswer requires its own three keys
  // and admits no others, so an envelope cannot match it. There is no `default` either, because a
  // remote status travels inside the document as http_code.
  op.object["responses"] = {
      {"200",
       {{"description", "Every node's answer by node id, or the envelope of a failure."},
        {"content",
         {{kJsonType,
           {{"schema",
             {{"oneOf", json::array{envelope, Ref("schemas", "BatchInvokeAnswer")}}}}}}}}}}};
  AddServerAnswers(op);
}

void DescribeFormData(Operation& op) {
  NameForMethod(op, "TestCallHttpWithFormData");
  op.object["description"] =
      "The upload probe: stores the first file of each multipart/form-data field under "
      "./uploads and answers the two bytes `ok`, whatever the body held. The body streams "
      "to disk past 1 MiB; `MaxBytes` bounds it.";
  // The answer is not an envelope, so Accept-Language is left out. No parameters were set before,
  // and this call creates the list.
  AddHeaders(op, /*envelope=*/false, /*gzip_body=*/false);
  if (TakesBody(op.method)) {
    op.object["requestBody"] = {{"required", false},
                                {"description", "Any fields; each field's first file is stored."},
                                {"content",
                                 {{"multipart/form-data",
                                   {{"schema",
                                     {{"type", "object"},
                                      {"description", "Form fields by name."},
                                      {"additionalProperties",
                                       {{"type", "string"},
                                        {"description", "A field's file."},
                                        {"contentMediaType", "application/octet-stream"}}}}}}}}}};
  }
  op.object["responses"] = {
      {"200",
       {{"description",
         "The two bytes `ok`, sent with Content-Type application/json although they are not "
         "a JSON text: read the body as text."},
        {"content",
         {{kJsonType,
           {{"schema",
             {{"type", "string"},
              {"const", "ok"},
              {"description", "The bare text ok, without quotes."}}}}}}}}}};
  AddServerAnswers(op);
}

namespace {

// The batch proxy's answer as serverutil::BatchAnswerJson writes it: the
// backend's answer with the keys of its JSON mapping, where a member of an
// inner part the backend left empty is left out.
void AddBatchAnswerSchemas(json::object& schemas) {
  auto prop = [](json::value schema, std::string_view description) {
    schema.as_object()["description"] = description;
    return schema;
  };
  auto integer = [](std::string_view format) {
    return json::value{{"type", "integer"}, {"format", format}};
  };
  auto text = [] { return json::value{{"type", "string"}}; };
  // Objects are closed: with additionalProperties false, a key not listed here makes an answer
  // invalid. `required` is written only when there are names to list, so leaving it out means that
  // any part may be missing.
  auto object = [](std::string_view description, json::object properties,
                   json::array required = {}) {
    json::object s{
        {"description", description}, {"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) s["required"] = std::move(required);
    s["additionalProperties"] = false;
    return s;
  };
  // A reference alone cannot also allow null, so the two are offered as alternatives.
  auto nullable_ref = [](std::string_view name, std::string_view description) {
    return json::value{
        {"description", description},
        {"anyOf", json::array{Ref("schemas", name), json::object{{"type", "null"}}}}};
  };
  schemas["BatchInvokeAnswer"] =
      object("Every node's answer to a batch call.",
             {{"failCount", prop(integer("int64"), "Number of nodes whose call failed.")},
              {"responses",
               {{"description", "Each node's answer by node id."},
                {"type", "object"},
                {"additionalProperties", Ref("schemas", "NodeInvokeAnswer")}}},
              {"total", prop(integer("int64"), "Number of nodes called.")}},
             {"failCount", "responses", "total"});
  // No keys are required because {} is a valid answer. That the keys come all together or not at
  // all is told only by the description; the schema would accept a part of them.
  schemas["NodeInvokeAnswer"] = object(
      "One node's answer: all three keys, or {} when the backend sent no answer for the node.",
      {{"invokeId", prop(text(), "Id of the call on that node.")},
       {"response", prop(Ref("schemas", "InvokeAnswer"), "The outcome of the call.")},
       {"summary", nullable_ref("InvokeSummary", "How long the call took; null when unknown.")}});
  schemas["InvokeAnswer"] = object(
      "The outcome of a call on one node: all three keys, or {} when the backend sent none.",
      {{"errorResponse", nullable_ref("InvokeError", "The failure; null when there was none.")},
       {"isTimeout", prop(json::value{{"type", "boolean"}}, "Whether the call timed out.")},
       {"response",
        prop(Ref("schemas", "InvokeHttpAnswer"), "The remote HTTP answer; {} when none.")}});
  schemas["InvokeHttpAnswer"] =
      object("The remote service's HTTP answer; a part that is empty is left out.",
             {{"http_body", prop(json::value{{"type", "string"}, {"contentEncoding", "base64"}},
                                 "The body, in base64.")},
              {"http_code", prop(integer("int32"), "The status code.")},
              {"http_header",
               {{"description", "The headers by name."},
                {"type", "object"},
                {"additionalProperties", {{"type", "string"}}}}},
              {"http_status", prop(text(), "The status, as \"200 OK\".")}});
  schemas["InvokeError"] =
      object("The failure of a call on one node; a part that is empty is left out.",
             {{"code", prop(integer("int32"), "The backend's error code.")},
              {"friendly_message", prop(text(), "The failure's text for people.")},
              {"message", prop(text(), "The failure's text.")}});
  schemas["InvokeSummary"] = object(
      "How long a call took; a part the backend did not send is left out.",
      {{"invoke_cost", prop(Ref("schemas", "InvokeDuration"), "Time in the remote service.")},
       {"total_cost", prop(Ref("schemas", "InvokeDuration"), "Time of the whole call.")}});
  // One and a half seconds is {"nanos": 500000000, "seconds": 1}; exactly two seconds has only
  // `seconds`, and a zero duration is {}.
  schemas["InvokeDuration"] =
      object("A duration; a part that is zero is left out.",
             {{"nanos", prop(integer("int32"), "Nanoseconds past the seconds.")},
              {"seconds", prop(integer("int64"), "Whole seconds.")}});
}

}  // namespace

std::string Document(std::span<const Route> routes) {
  openapi::Schemas schemas;
  json::object paths;
  for (const Route& r : routes) {
    // Rows with the same path and different methods share one path item, so an existing object is
    // kept and gains a member. Two rows with the same path and method would leave only the later
    // one.
    json::value& item = paths[OpenApiPath(r.path)];
    if (!item.is_object()) item = json::object();
    json::object operation;
    // `op` refers to `operation`, so what describe writes through it is read and completed below.
    Operation op{r.method, r.path, operation, schemas};
    r.describe(op);
    // The row's line leads; a written-out description adds its details.
    if (json::value* details = operation.if_contains("description")) {
      *details = std::string(r.description) + "\n\n" + std::string(details->as_string());
    } else {
      operation["description"] = r.description;
    }
    // Must follow describe, which creates the `responses` object that the validators are added to.
    if (r.conditional) AddValidators(op);
    // OpenAPI names the members of a path item by lowercase method. The object is moved away here,
    // so `op` must not be used after this line.
    item.as_object()[Lower(r.method)] = std::move(operation);
  }
  // Built only after the loop, because describing the routes is what fills `schemas`.
  json::object components{{"schemas", json::object{{"ApiCode", CodeSchema()}}},
                          {"responses", ServerResponses()},
                          {"parameters", HeaderParameters()},
                          {"securitySchemes", {{"RequestSignature", SignatureScheme()}}}};
  json::object& named = components["schemas"].as_object();
  for (const auto& kv : schemas.components()) {
    // Routes refer to the plain envelope by name, so its `code` is patched once, here at the
    // definition; the other components are copied as they are.
    named[kv.key()] = kv.key() == openapi::ComponentName<entity::CommonResponse>()
                          ? EnvelopeSchema(kv.value(), true)
                          : kv.value();
  }
  AddBatchAnswerSchemas(named);
  json::array tags;
  // Tags are listed in the order in which the paths first use them, each once. The search is
  // linear, which suits a short list.
  std::vector<std::string> seen;
  for (const auto& item : paths) {
    // Treats each member of a path item as an operation. That holds because the loop above stores
    // only methods there; a member of another kind would have no `tags` and fail here.
    for (const auto& operation : item.value().as_object()) {
      std::string tag(operation.value().at("tags").at(0).as_string());
      if (std::find(seen.begin(), seen.end(), tag) != seen.end()) continue;
      seen.push_back(tag);
      tags.push_back(json::object{{"name", tag}, {"description", "Routes under /…/" + tag + "."}});
    }
  }
  // `tags`, `paths` and `components` are moved into the document, so what reads or edits them,
  // including through `named`, has to be finished by now.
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
         "Accept-Encoding takes one, with Vary: Accept-Encoding. Served over HTTP/1.1 and "
         "HTTP/2 (h2 by ALPN over HTTPS, h2c with prior knowledge on the plain port) with the "
         "same answers."},
        {"license", {{"name", "Proprietary"}, {"identifier", "LicenseRef-Proprietary"}}}}},
      {"servers", json::array{{{"url", "/"}, {"description", "The service itself"}}}},
      // Signatures are optional unless the service is set to Strict.
      {"security", json::array{json::object(), {{"RequestSignature", json::array()}}}},
      {"tags", std::move(tags)},
      {"paths", std::move(paths)},
      {"components", std::move(components)}};
  return openapi::Pretty(doc);
}

}  // namespace qel::app::handler::apidoc
