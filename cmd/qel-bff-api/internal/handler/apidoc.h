// The API's OpenAPI 3.1 document, generated from the route table and the
// record field tables: each route table row names a description function
// beside its handler, the envelope routes' descriptions are made from their
// request and answer records, and the texts of the API codes come from the
// message catalogue. There is no hand-kept copy: docs/openapi.json is this
// output, and a test fails when the two differ.
//
// Built once (at start, or by `qel-bff-api -openapi FILE`) on one thread; the
// functions keep no state.
#pragma once

#include <boost/json/object.hpp>
#include <span>
#include <string>
#include <string_view>

#include "cmd/qel-bff-api/internal/entity/response.h"
#include "framework/openapi/schema.h"
#include "framework/record/record.h"

namespace qel::app::handler::apidoc {

namespace json = boost::json;

// One operation being described: its method and path as the route table has
// them, the operation object to fill, and the document's named schemas.
struct Operation {
  std::string_view method;
  std::string_view path;
  json::object& object;
  openapi::Schemas& schemas;
};

// One documented row of the route table and its one-line description.
struct Route {
  std::string_view method;
  std::string_view path;
  void (*describe)(Operation&);
  std::string_view description;
  // Its 200 answers carry an ETag, and If-None-Match may turn them into 304.
  bool conditional = false;
};

// The document of `routes`, as indented JSON text.
std::string Document(std::span<const Route> routes);

// An operation's id and summary from its name ("GetNodeTree" gives "Get node tree").
void Name(Operation& op, std::string_view name);

// The path parameters the route's pattern names and `declared` does not.
void AddPatternParameters(Operation& op, const json::array& declared);

// The request headers the operation reads (components.parameters):
// Accept-Language for an envelope, traceparent always, Content-Encoding for a
// body the service may inflate.
void AddHeaders(Operation& op, bool envelope, bool gzip_body);

// The plain-text answers of the server itself that any route may give.
void AddServerAnswers(Operation& op);

// The envelope schema of an answer with `data` of type Resp: the code refers
// to the code list; `data` may be left out when `data_always` is false.
json::value EnvelopeSchema(json::value schema, bool data_always);

// Describes a route whose handler binds Req, runs the logic operation `name`
// and answers the envelope with a Resp under `data` (written out handlers
// that follow the same shape use it too). A route whose binding failure is
// answered without `data` passes `data_always` false.
template <record::Record Req, class Resp>
void DescribeEnvelope(Operation& op, std::string_view name, bool data_always = true) {
  Name(op, name);
  json::array params;
  op.schemas.Parameters<Req>(record::Source::kPath, "path", params);
  op.schemas.Parameters<Req>(record::Source::kForm, "query", params);
  AddPatternParameters(op, params);
  if (!params.empty()) op.object["parameters"] = std::move(params);
  bool has_body = false;
  record::ForEachField<Req>([&](const auto& f) { has_body = has_body || f.json.declared(); });
  AddHeaders(op, /*envelope=*/true, /*gzip_body=*/has_body);
  if (has_body) {
    op.object["requestBody"] = {
        {"required", openapi::RequiresJsonKey<Req>()},
        {"content", {{"application/json", {{"schema", op.schemas.RequestObject<Req>()}}}}}};
  }
  op.object["responses"] = {
      {"200",
       {{"description",
         "The envelope, whatever the outcome: `code` 0 with the answer under `data`, or a "
         "failure's code and texts with `data` null (a view may still answer a partial page)."},
        {"content",
         {{"application/json",
           {{"schema",
             EnvelopeSchema(op.schemas.Answer<entity::DataResponse<Resp>>(), data_always)}}}}}}}};
  AddServerAnswers(op);
}

// The written-out routes that do not follow the envelope pattern alone.
void DescribeQueryContracts(Operation& op);
void DescribeInvokeNodeService(Operation& op);
void DescribeBatchInvokeNodeService(Operation& op);
void DescribeFormData(Operation& op);

}  // namespace qel::app::handler::apidoc
