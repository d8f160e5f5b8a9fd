// Every route's handler under the route's name: most are the uniform handler
// of their logic operation; a route whose logic is not built yet binds its
// request and answers UnimplementedMethodError. GetCurrentNodeHandler and
// QueryContractsHandler differ from the pattern and are written out.
//
// Handlers only read the shared ServiceContext; any number may run at once.
#pragma once

#include "cmd/qel-bff-api/internal/handler/pattern.h"
#include "cmd/qel-bff-api/internal/logic/v1/get_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_current_node_children_nodes_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_current_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_current_node_parent_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_node_tree_level_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_node_tree_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/refresh_node_tree_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/contract/connect/list_un_confirmed_connect_contract_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/list_confirmed_trust_contract_as_audit_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/list_trust_contract_as_source_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/list_trust_contract_as_target_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/contract/trust/list_un_confirmed_trust_contract_as_audit_node_logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"
#include "cmd/qel-bff-api/internal/types/node.h"

namespace qel::app::handler {

namespace nodes = logic::v1::nodes;
namespace connect = logic::v2::contract::connect;
namespace trust = logic::v2::contract::trust;

// Node queries.
inline constexpr HandlerMaker GetNodeHandler =
    &Uniform<&logic::v1::NewGetNodeLogic, &logic::v1::GetNodeLogic::GetNode>;
// Logs the answer and the error at debug level before writing them.
rest::Handler GetCurrentNodeHandler(const svc::ServiceContext& svc_ctx);
inline constexpr HandlerMaker GetCurrentNodeChildrenNodesHandler =
    &Uniform<&nodes::NewGetCurrentNodeChildrenNodesLogic,
             &nodes::GetCurrentNodeChildrenNodesLogic::GetCurrentNodeChildrenNodes>;
inline constexpr HandlerMaker GetCurrentNodeParentNodeHandler =
    &Uniform<&nodes::NewGetCurrentNodeParentNodeLogic,
             &nodes::GetCurrentNodeParentNodeLogic::GetCurrentNodeParentNode>;
inline constexpr HandlerMaker GetNodeTreeHandler =
    &Uniform<&nodes::NewGetNodeTreeLogic, &nodes::GetNodeTreeLogic::GetNodeTree>;
inline constexpr HandlerMaker GetNodeTreeLevelHandler =
    &Uniform<&nodes::NewGetNodeTreeLevelLogic, &nodes::GetNodeTreeLevelLogic::GetNodeTreeLevel>;
inline constexpr HandlerMaker RefreshNodeTreeHandler =
    &Uniform<&nodes::NewRefreshNodeTreeLogic, &nodes::RefreshNodeTreeLogic::RefreshNodeTree>;

// Node update and removal.
inline constexpr HandlerMaker UpdateNodeHandler = &Unimplemented<types::UpdateNodeRequest>;
inline constexpr HandlerMaker RemoveNodeHandler = &Unimplemented<types::RemoveNodeRequest>;
// Its binding failure is answered without a `data` key.
inline constexpr HandlerMaker CheckRemoveNodeHandler =
    &Unimplemented<types::CheckRemoveNodeRequest, BindFailure::kWithoutData>;
inline constexpr HandlerMaker PreRemoveNodeHandler = &Unimplemented<types::PreRemoveNodeRequest>;
inline constexpr HandlerMaker ConfirmRemoveNodeHandler =
    &Unimplemented<types::ConfirmRemoveNodeRequest>;
inline constexpr HandlerMaker RejectRemoveNodeHandler =
    &Unimplemented<types::RejectRemoveNodeRequest>;

// Node views.
inline constexpr HandlerMaker ListChildrenNodeCascadingInfoHandler =
    &Unimplemented<types::ListChildrenNodeCascadingInfoRequest>;
inline constexpr HandlerMaker ListParentNodeCascadingInfoHandler =
    &Unimplemented<types::ListParentNodeCascadingInfoRequest>;
inline constexpr HandlerMaker ListUnTrustedCascadingNodeHandler =
    &Unimplemented<types::ListUnTrustedCascadingNodeRequest>;

// Connect-to-parent contracts.
inline constexpr HandlerMaker CreateConnectContractHandler =
    &Unimplemented<types::CreateConnectContractRequest>;
inline constexpr HandlerMaker GetContractHandler = &Unimplemented<types::GetContractRequest>;
inline constexpr HandlerMaker AcceptConnectContractHandler =
    &Unimplemented<types::AcceptConnectContractRequest>;
inline constexpr HandlerMaker ConfirmConnectContractHandler =
    &Unimplemented<types::ConfirmConnectContractRequest>;
inline constexpr HandlerMaker RejectConnectContractHandler =
    &Unimplemented<types::RejectConnectContractRequest>;

// Trust contracts and their removal.
inline constexpr HandlerMaker CreateTrustContractHandler =
    &Unimplemented<types::CreateTrustContractRequest>;
inline constexpr HandlerMaker AcceptTrustContractHandler =
    &Unimplemented<types::AcceptTrustContractRequest>;
inline constexpr HandlerMaker RejectTrustContractHandler =
    &Unimplemented<types::RejectTrustContractRequest>;
inline constexpr HandlerMaker RemoveTrustContractHandler =
    &Unimplemented<types::RemoveTrustContractRequest>;
inline constexpr HandlerMaker PreRemoveTrustContractHandler =
    &Unimplemented<types::PreRemoveTrustContractRequest>;
inline constexpr HandlerMaker ConfirmRemoveTrustContractHandler =
    &Unimplemented<types::ConfirmRemoveTrustContractRequest>;
inline constexpr HandlerMaker RejectRemoveTrustContractHandler =
    &Unimplemented<types::RejectRemoveTrustContractRequest>;

// The contract query: a binding failure is answered 400 with the error text
// as plain text, not with the envelope.
rest::Handler QueryContractsHandler(const svc::ServiceContext& svc_ctx);

// Contract views: a failed view may still answer a partial page in `data`.
inline constexpr HandlerMaker ListUnConfirmedConnectContractHandler =
    &Uniform<&connect::NewListUnConfirmedConnectContractLogic,
             &connect::ListUnConfirmedConnectContractLogic::ListUnConfirmedConnectContract>;
inline constexpr HandlerMaker ListConfirmedTrustContractAsAuditNodeHandler = &Uniform<
    &trust::NewListConfirmedTrustContractAsAuditNodeLogic,
    &trust::ListConfirmedTrustContractAsAuditNodeLogic::ListConfirmedTrustContractAsAuditNode>;
inline constexpr HandlerMaker ListUnConfirmedTrustContractAsAuditNodeHandler = &Uniform<
    &trust::NewListUnConfirmedTrustContractAsAuditNodeLogic,
    &trust::ListUnConfirmedTrustContractAsAuditNodeLogic::ListUnConfirmedTrustContractAsAuditNode>;
inline constexpr HandlerMaker ListTrustContractAsSourceNodeHandler =
    &Uniform<&trust::NewListTrustContractAsSourceNodeLogic,
             &trust::ListTrustContractAsSourceNodeLogic::ListTrustContractAsSourceNode>;
inline constexpr HandlerMaker ListTrustContractAsTargetNodeHandler =
    &Uniform<&trust::NewListTrustContractAsTargetNodeLogic,
             &trust::ListTrustContractAsTargetNodeLogic::ListTrustContractAsTargetNode>;

}  // namespace qel::app::handler
