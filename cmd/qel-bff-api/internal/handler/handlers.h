// Every route's handler under the route's name: most are the uniform handler
// of their logic operation; a route whose logic is not built yet binds its
// request and answers UnimplementedMethodError. GetCurrentNodeHandler and
// QueryContractsHandler differ from the pattern and are written out.
//
// Handlers only read the shared ServiceContext; any number may run at once.
#pragma once

#include "cmd/qel-bff-api/internal/handler/pattern.h"
#include "cmd/qel-bff-api/internal/logic/v1/get_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/node/node_step_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_current_node_children_nodes_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_current_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_current_node_parent_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_node_tree_level_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/get_node_tree_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/nodes/refresh_node_tree_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/remove_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/update_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/node/list_children_node_cascading_info_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/node/list_parent_node_cascading_info_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/node/list_un_trusted_cascading_node_logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"
#include "cmd/qel-bff-api/internal/types/node.h"

namespace qel::app::handler {

namespace nodes = logic::v1::nodes;
namespace node = logic::v1::node;
namespace node_views = logic::v2::node;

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
inline constexpr HandlerMaker UpdateNodeHandler =
    &Uniform<&logic::v1::NewUpdateNodeLogic, &logic::v1::UpdateNodeLogic::UpdateNode>;
inline constexpr HandlerMaker RemoveNodeHandler =
    &Uniform<&logic::v1::NewRemoveNodeLogic, &logic::v1::RemoveNodeLogic::RemoveNode>;
// Its binding failure is answered without a `data` key.
inline constexpr HandlerMaker CheckRemoveNodeHandler =
    &Uniform<&node::NewCheckRemoveNodeLogic, &node::CheckRemoveNodeLogic::CheckRemoveNode,
             BindFailure::kWithoutData>;
inline constexpr HandlerMaker PreRemoveNodeHandler =
    &Uniform<&node::NewPreRemoveNodeLogic, &node::PreRemoveNodeLogic::PreRemoveNode>;
inline constexpr HandlerMaker ConfirmRemoveNodeHandler =
    &Uniform<&node::NewConfirmRemoveNodeLogic, &node::ConfirmRemoveNodeLogic::ConfirmRemoveNode>;
inline constexpr HandlerMaker RejectRemoveNodeHandler =
    &Uniform<&node::NewRejectRemoveNodeLogic, &node::RejectRemoveNodeLogic::RejectRemoveNode>;

// Node views.
inline constexpr HandlerMaker ListChildrenNodeCascadingInfoHandler =
    &Uniform<&node_views::NewListChildrenNodeCascadingInfoLogic,
             &node_views::ListChildrenNodeCascadingInfoLogic::ListChildrenNodeCascadingInfo>;
inline constexpr HandlerMaker ListParentNodeCascadingInfoHandler =
    &Uniform<&node_views::NewListParentNodeCascadingInfoLogic,
             &node_views::ListParentNodeCascadingInfoLogic::ListParentNodeCascadingInfo>;
inline constexpr HandlerMaker ListUnTrustedCascadingNodeHandler =
    &Uniform<&node_views::NewListUnTrustedCascadingNodeLogic,
             &node_views::ListUnTrustedCascadingNodeLogic::ListUnTrustedCascadingNode>;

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

// Contract views.
inline constexpr HandlerMaker ListUnConfirmedConnectContractHandler =
    &Unimplemented<types::ListUnConfirmedConnectContractRequest>;
inline constexpr HandlerMaker ListConfirmedTrustContractAsAuditNodeHandler =
    &Unimplemented<types::ListConfirmedTrustContractAsAuditNodeRequest>;
inline constexpr HandlerMaker ListUnConfirmedTrustContractAsAuditNodeHandler =
    &Unimplemented<types::ListUnConfirmedTrustContractAsAuditNodeRequest>;
inline constexpr HandlerMaker ListTrustContractAsSourceNodeHandler =
    &Unimplemented<types::ListTrustContractAsSourceNodeRequest>;
inline constexpr HandlerMaker ListTrustContractAsTargetNodeHandler =
    &Unimplemented<types::ListTrustContractAsTargetNodeRequest>;

}  // namespace qel::app::handler
