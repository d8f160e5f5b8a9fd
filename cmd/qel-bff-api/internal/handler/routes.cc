#include "cmd/qel-bff-api/internal/handler/routes.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qel-bff-api/internal/entity/codes.h"
#include "cmd/qel-bff-api/internal/handler/apidoc.h"
#include "cmd/qel-bff-api/internal/handler/handlers.h"
#include "cmd/qel-bff-api/internal/handler/pattern.h"
#include "cmd/qel-bff-api/internal/logic/v1/contract/confirm_remove_trust_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/contract/pre_remove_trust_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/contract/reject_remove_trust_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/contract/remove_trust_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/contracts/accept_connect_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/contracts/confirm_connect_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/contracts/create_trust_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/contracts/get_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/contracts/reject_connect_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/contracts/trust/accept_trust_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/contracts/trust/reject_trust_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/create_connect_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/get_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/node/node_step_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_current_node_children_nodes_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_current_node_parent_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_node_tree_level_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_node_tree_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/refresh_node_tree_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/remove_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/update_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/contract/connect/list_un_confirmed_connect_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/list_confirmed_trust_contract_as_audit_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/list_trust_contract_as_source_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/list_trust_contract_as_target_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/list_un_confirmed_trust_contract_as_audit_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/node/list_children_node_cascading_info_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/node/list_parent_node_cascading_info_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/node/list_un_trusted_cascading_node_logic.h"

namespace qel::app::handler {
namespace {

// The namespace of a logic class is its directory under internal/logic.
namespace v1 = logic::v1;
namespace v2 = logic::v2;

// A row's method that stands for GET, PUT, POST, DELETE, PATCH, OPTIONS and
// HEAD, in that order.
constexpr std::string_view kAnyMethod = "*";
constexpr std::string_view kAnyMethods[] = {"GET",   "PUT",     "POST", "DELETE",
                                            "PATCH", "OPTIONS", "HEAD"};

// What a row serves: the API, or the document or the console, each put on the
// server only when its setting is on.
enum class Serves { kApi, kDocument, kConsole };

struct Row {
  std::string_view method;
  std::string_view path;
  // Makes the route's handler bound to the service context, and describes it
  // in the API document.
  Endpoint endpoint;
  // What the operation does, in one line: its description in the API document.
  std::string_view description;
  rest::RouteOptions options = {};
  Serves serves = Serves::kApi;
};

// The API document, served as generated at start.
rest::Handler DocumentHandler(const svc::ServiceContext&);
constexpr Endpoint kDocument{&DocumentHandler, nullptr};

// Every route of the API. To find what a row runs:
// - Uniform<&v1::nodes::GetNodeTreeLogic::GetNodeTree> is the uniform handler
//   (pattern.h) of that logic operation. The class lives in
//   internal/logic/v1/nodes/get_node_tree_logic.{h,cc} (the namespace after
//   `logic` is the directory, the file is the class name in snake case; the
//   four node removal steps share v1/node/node_step_logic). Its log lines are
//   in that .cc file.
// - The operation's records are types::GetNodeTreeRequest and
//   types::GetNodeTreeResponse in internal/types/node.h or contract.h.
// - The API codes it answers are in internal/entity/codes.h, their texts in
//   pkg/languages/locale.*.toml.
// - An endpoint named without Uniform is written out: the envelope ones, the
//   proxy and the probe in handlers.h (their handlers in handlers.cc and
//   internal/serverutil, their descriptions in apidoc.cc).
// - Every row but the last two is described in the API document
//   (apidoc.h): the uniform endpoint describes its records, the others name
//   their description.
constexpr Row kRoutes[] = {
    // Nodes.
    {"DELETE", "/v1/node", Uniform<&v1::RemoveNodeLogic::RemoveNode>,
     "Removes a node at once, in step with it or by force."},
    {"GET", "/v1/nodes", Uniform<&v1::GetNodeLogic::GetNode>, "Reads one node by id or realm."},
    {"PUT", "/v1/nodes", Uniform<&v1::UpdateNodeLogic::UpdateNode>,
     "Updates the current node's address data."},
    // Connect-to-parent contracts: creation and the query.
    {"POST", "/v1/contracts", Uniform<&v1::CreateConnectContractLogic::CreateConnectContract>,
     "Applies to join the tree under a parent node: makes a connect contract."},
    {"GET", "/v1/contracts", kQueryContracts,
     "Queries contracts, a page at a time, by state, kind and node."},
    // Trust contract removal.
    {"DELETE", "/v1/contract/trust",
     Uniform<&v1::contract::RemoveTrustContractLogic::RemoveTrustContract>,
     "Removes a trust contract at once."},
    {"DELETE", "/v1/contract/trust/confirm",
     Uniform<&v1::contract::ConfirmRemoveTrustContractLogic::ConfirmRemoveTrustContract>,
     "Confirms the removal of a trust contract (removal step three)."},
    {"DELETE", "/v1/contract/trust/pre",
     Uniform<&v1::contract::PreRemoveTrustContractLogic::PreRemoveTrustContract>,
     "Asks to remove a trust contract (removal step one)."},
    {"DELETE", "/v1/contract/trust/reject",
     Uniform<&v1::contract::RejectRemoveTrustContractLogic::RejectRemoveTrustContract>,
     "Rejects the removal of a trust contract."},
    // One contract, the connect workflow and trust creation.
    {"GET", "/v1/contracts/:contract_id", Uniform<&v1::contracts::GetContractLogic::GetContract>,
     "Reads one contract."},
    {"PUT", "/v1/contracts/:contract_id/accept",
     Uniform<&v1::contracts::AcceptConnectContractLogic::AcceptConnectContract>,
     "Accepts a connect contract, as the node applied to."},
    {"PUT", "/v1/contracts/:contract_id/confirm",
     Uniform<&v1::contracts::ConfirmConnectContractLogic::ConfirmConnectContract>,
     "Confirms an accepted connect contract with the key handed over, as the applicant."},
    {"PUT", "/v1/contracts/:contract_id/reject",
     Uniform<&v1::contracts::RejectConnectContractLogic::RejectConnectContract>,
     "Rejects a connect contract, as the node applied to."},
    {"POST", "/v1/contracts/trust",
     Uniform<&v1::contracts::CreateTrustContractLogic::CreateTrustContract>,
     "Applies for a trust contract with another node: makes a trust contract."},
    // The trust workflow.
    {"POST", "/v1/contracts/trust/accept",
     Uniform<&v1::contracts::trust::AcceptTrustContractLogic::AcceptTrustContract>,
     "Accepts a trust contract."},
    {"POST", "/v1/contracts/trust/reject",
     Uniform<&v1::contracts::trust::RejectTrustContractLogic::RejectTrustContract>,
     "Rejects a trust contract."},
    // Node removal steps; a check-remove binding failure is answered without
    // a `data` key.
    {"POST", "/v1/node/checkremove",
     Uniform<&v1::node::CheckRemoveNodeLogic::CheckRemoveNode, BindFailure::kWithoutData>,
     "Tells whether a node may be removed."},
    {"DELETE", "/v1/node/confirm", Uniform<&v1::node::ConfirmRemoveNodeLogic::ConfirmRemoveNode>,
     "Confirms the removal of a node."},
    {"DELETE", "/v1/node/pre", Uniform<&v1::node::PreRemoveNodeLogic::PreRemoveNode>,
     "Asks to remove a node (the first removal step)."},
    {"DELETE", "/v1/node/reject", Uniform<&v1::node::RejectRemoveNodeLogic::RejectRemoveNode>,
     "Rejects the removal of a node."},
    // Node queries.
    {"GET", "/v1/nodes/current", kGetCurrentNode,
     "Reads the current node: its id, and its record when asked."},
    {"GET", "/v1/nodes/current/children",
     Uniform<&v1::nodes::GetCurrentNodeChildrenNodesLogic::GetCurrentNodeChildrenNodes>,
     "Reads a page of the current node's children."},
    {"GET", "/v1/nodes/current/parent",
     Uniform<&v1::nodes::GetCurrentNodeParentNodeLogic::GetCurrentNodeParentNode>,
     "Reads the current node's parent."},
    {"GET", "/v1/nodes/tree", Uniform<&v1::nodes::GetNodeTreeLogic::GetNodeTree>,
     "Reads the whole node tree."},
    {"GET", "/v1/nodes/tree/level", Uniform<&v1::nodes::GetNodeTreeLevelLogic::GetNodeTreeLevel>,
     "Reads the current node's level in the tree."},
    {"POST", "/v1/nodes/tree/refresh", Uniform<&v1::nodes::RefreshNodeTreeLogic::RefreshNodeTree>,
     "Refreshes the node tree and reads it."},
    // Contract views: a failed view may still answer a partial page in `data`.
    {"GET", "/v2/contract/connect/unconfirmed",
     Uniform<&v2::contract::connect::ListUnConfirmedConnectContractLogic::
                 ListUnConfirmedConnectContract>,
     "Lists the connect contracts applied to the current node that await an answer, with the "
     "applying nodes."},
    {"GET", "/v2/contract/trust/audit/confirmed",
     Uniform<&v2::contract::trust::ListConfirmedTrustContractAsAuditNodeLogic::
                 ListConfirmedTrustContractAsAuditNode>,
     "Lists the completed, confirmed or timed-out trust contracts, with their source and target "
     "nodes."},
    {"GET", "/v2/contract/trust/audit/unconfirmed",
     Uniform<&v2::contract::trust::ListUnConfirmedTrustContractAsAuditNodeLogic::
                 ListUnConfirmedTrustContractAsAuditNode>,
     "Lists the trust contracts that await an answer, with their source and target nodes."},
    {"GET", "/v2/contract/trust/source",
     Uniform<
         &v2::contract::trust::ListTrustContractAsSourceNodeLogic::ListTrustContractAsSourceNode>,
     "Lists the trust contracts the current node applied for, with their target nodes."},
    {"GET", "/v2/contract/trust/target",
     Uniform<
         &v2::contract::trust::ListTrustContractAsTargetNodeLogic::ListTrustContractAsTargetNode>,
     "Lists the trust contracts applied to the current node, with their source nodes."},
    // Node views.
    {"GET", "/v2/node/children/info",
     Uniform<&v2::node::ListChildrenNodeCascadingInfoLogic::ListChildrenNodeCascadingInfo>,
     "Lists a page of the current node's children, each with the contract that joins it."},
    {"GET", "/v2/node/parent/info",
     Uniform<&v2::node::ListParentNodeCascadingInfoLogic::ListParentNodeCascadingInfo>,
     "Reads the current node's parent with the contract that joins the current node to it."},
    {"GET", "/v2/node/untrusted",
     Uniform<&v2::node::ListUnTrustedCascadingNodeLogic::ListUnTrustedCascadingNode>,
     "Lists the nodes the current node has no trust contract with."},
    // The invoke proxy and the upload probe: outside the envelope, whatever
    // the method.
    {kAnyMethod, "/v1/invokes/http/nodes/:node_id", kInvokeNodeService,
     "Calls an HTTP service of one node through the backend."},
    {kAnyMethod, "/v1/invokes/http/nodes/batch", kBatchInvokeNodeService,
     "Calls the same HTTP service on several nodes through the backend."},
    {kAnyMethod,
     "/v2/process/formdata",
     kFormData,
     "Stores the files of a multipart/form-data body.",
     {.stream_body = true}},
    // Outside the API: the API document (setting `OpenApi`) and the browser
    // console's files, index.html at /console/ (setting `Console`).
    {"GET", "/openapi.json", kDocument, {}, {.outside_api = true}, Serves::kDocument},
    {"GET", "/console/:file", kConsole, {}, {.outside_api = true}, Serves::kConsole},
};

// Whether a row's answers carry validators: the API's GET rows answer with
// the envelope, made afresh from the backend's data. The proxy passes on the
// remote's own.
bool Conditional(const Row& row) { return row.serves == Serves::kApi && row.method == "GET"; }

// The rows of the API document, each any-method row once per method.
std::vector<apidoc::Route> DocumentedRoutes() {
  std::vector<apidoc::Route> routes;
  for (const Row& row : kRoutes) {
    if (row.serves != Serves::kApi) continue;
    if (row.method != kAnyMethod) {
      routes.push_back({row.method, row.path, row.endpoint.describe, row.description,
                        Conditional(row)});
      continue;
    }
    for (std::string_view method : kAnyMethods) {
      routes.push_back({method, row.path, row.endpoint.describe, row.description, false});
    }
  }
  return routes;
}

rest::Handler DocumentHandler(const svc::ServiceContext&) {
  auto text = std::make_shared<const std::string>(OpenApiDocument());
  return [text](rest::RequestContext& rc) -> boost::asio::awaitable<void> {
    rc.Write(rest::http::status::ok, "application/json", *text);
    co_return;
  };
}

bool Enabled(const Row& row, const svc::ServiceContext& svc_ctx) {
  switch (row.serves) {
    case Serves::kApi:
      return true;
    case Serves::kDocument:
      return svc_ctx.Config.OpenApi;
    case Serves::kConsole:
      return svc_ctx.Config.Console;
  }
  return false;
}

rest::Route RouteOf(const Row& row, std::string_view method, const svc::ServiceContext& svc_ctx) {
  rest::RouteOptions options = row.options;
  // The API's GET rows answer with the envelope, made afresh from the
  // backend's data: those answers carry validators. The proxy's pass through
  // the remote's own.
  options.conditional = row.serves == Serves::kApi && row.method == "GET";
  return rest::Route{std::string(method), std::string(row.path), row.endpoint.make(svc_ctx),
                     options};
}

}  // namespace

std::string OpenApiDocument() {
  entity::RegisterProgramCodes();
  std::vector<apidoc::Route> routes = DocumentedRoutes();
  return apidoc::Document(routes);
}

std::size_t DocumentedOperationCount() { return DocumentedRoutes().size(); }

errors::Error RegisterHandlers(rest::Server& server, const svc::ServiceContext& svc_ctx) {
  // The writers render the program's codes; their dictionary entries must be
  // in place before the first answer (registering twice changes nothing).
  entity::RegisterProgramCodes();
  std::vector<rest::Route> routes;
  for (const Row& row : kRoutes) {
    if (row.method != kAnyMethod && Enabled(row, svc_ctx)) {
      routes.push_back(RouteOf(row, row.method, svc_ctx));
    }
  }
  // The rows for every method go last and method by method: the server lists
  // its per-route figures in the order of registration.
  for (std::string_view method : kAnyMethods) {
    for (const Row& row : kRoutes) {
      if (row.method == kAnyMethod && Enabled(row, svc_ctx)) {
        routes.push_back(RouteOf(row, method, svc_ctx));
      }
    }
  }
  return server.AddRoutes(std::move(routes));
}

}  // namespace qel::app::handler
