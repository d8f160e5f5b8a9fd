#include "cmd/qel-bff-api/internal/handler/routes.h"

#include <string_view>
#include <vector>

#include "cmd/qel-bff-api/internal/entity/codes.h"
#include "cmd/qel-bff-api/internal/handler/handlers.h"

namespace qel::app::handler {
namespace {

struct RouteSpec {
  std::string_view method;
  std::string_view path;
  HandlerMaker handler;
};

struct GroupSpec {
  std::string_view prefix;
  std::vector<RouteSpec> routes;
};

const std::vector<GroupSpec>& RouteTable() {
  static const std::vector<GroupSpec> table = {
      {"/v1",
       {
           {"DELETE", "/node", RemoveNodeHandler},
           {"GET", "/nodes", GetNodeHandler},
           {"PUT", "/nodes", UpdateNodeHandler},
       }},
      {"/v1",
       {
           {"POST", "/contracts", CreateConnectContractHandler},
           {"GET", "/contracts", QueryContractsHandler},
       }},
      {"/v1/contract",
       {
           {"DELETE", "/trust", RemoveTrustContractHandler},
           {"DELETE", "/trust/confirm", ConfirmRemoveTrustContractHandler},
           {"DELETE", "/trust/pre", PreRemoveTrustContractHandler},
           {"DELETE", "/trust/reject", RejectRemoveTrustContractHandler},
       }},
      {"/v1/contracts",
       {
           {"GET", "/:contract_id", GetContractHandler},
           {"PUT", "/:contract_id/accept", AcceptConnectContractHandler},
           {"PUT", "/:contract_id/confirm", ConfirmConnectContractHandler},
           {"PUT", "/:contract_id/reject", RejectConnectContractHandler},
           {"POST", "/trust", CreateTrustContractHandler},
       }},
      {"/v1/contracts/trust",
       {
           {"POST", "/accept", AcceptTrustContractHandler},
           {"POST", "/reject", RejectTrustContractHandler},
       }},
      {"/v1/node",
       {
           {"POST", "/checkremove", CheckRemoveNodeHandler},
           {"DELETE", "/confirm", ConfirmRemoveNodeHandler},
           {"DELETE", "/pre", PreRemoveNodeHandler},
           {"DELETE", "/reject", RejectRemoveNodeHandler},
       }},
      {"/v1/nodes",
       {
           {"GET", "/current", GetCurrentNodeHandler},
           {"GET", "/current/children", GetCurrentNodeChildrenNodesHandler},
           {"GET", "/current/parent", GetCurrentNodeParentNodeHandler},
           {"GET", "/tree", GetNodeTreeHandler},
           {"GET", "/tree/level", GetNodeTreeLevelHandler},
           {"POST", "/tree/refresh", RefreshNodeTreeHandler},
       }},
      {"/v2/contract/connect",
       {
           {"GET", "/unconfirmed", ListUnConfirmedConnectContractHandler},
       }},
      {"/v2/contract/trust",
       {
           {"GET", "/audit/confirmed", ListConfirmedTrustContractAsAuditNodeHandler},
           {"GET", "/audit/unconfirmed", ListUnConfirmedTrustContractAsAuditNodeHandler},
           {"GET", "/source", ListTrustContractAsSourceNodeHandler},
           {"GET", "/target", ListTrustContractAsTargetNodeHandler},
       }},
      {"/v2/node",
       {
           {"GET", "/children/info", ListChildrenNodeCascadingInfoHandler},
           {"GET", "/parent/info", ListParentNodeCascadingInfoHandler},
           {"GET", "/untrusted", ListUnTrustedCascadingNodeHandler},
       }},
  };
  return table;
}

}  // namespace

errors::Error RegisterHandlers(rest::Server& server, const svc::ServiceContext& svc_ctx) {
  // The writers render the program's codes; their dictionary entries must be
  // in place before the first answer (registering twice changes nothing).
  entity::RegisterProgramCodes();
  for (const GroupSpec& group : RouteTable()) {
    std::vector<rest::Route> routes;
    routes.reserve(group.routes.size());
    for (const RouteSpec& r : group.routes) {
      routes.push_back(rest::Route{std::string(r.method), std::string(r.path), r.handler(svc_ctx)});
    }
    if (errors::Error err = server.AddRoutes(std::move(routes), group.prefix)) return err;
  }
  return {};
}

}  // namespace qel::app::handler
