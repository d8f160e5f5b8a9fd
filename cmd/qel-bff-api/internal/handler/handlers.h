// Every route's handler under the route's name: most are the uniform handler
// of their logic operation; a route whose logic is not built yet binds its
// request and answers UnimplementedMethodError. GetCurrentNodeHandler and
// QueryContractsHandler differ from the pattern and are written out.
//
// Handlers only read the shared ServiceContext; any number may run at once.
#pragma once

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
#include "cmd/qel-bff-api/internal/logic/v1/remove_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v1/update_node_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/node/list_children_node_cascading_info_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/node/list_parent_node_cascading_info_logic.h"
#include "cmd/qel-bff-api/internal/logic/v2/node/list_un_trusted_cascading_node_logic.h"
#include "cmd/qel-bff-api/internal/types/contract.h"
#include "cmd/qel-bff-api/internal/types/node.h"

namespace qel::app::handler {

namespace nodes = logic::v1::nodes;
namespace contract = logic::v1::contract;
namespace contracts = logic::v1::contracts;
namespace connect = logic::v2::contract::connect;
namespace trust = logic::v2::contract::trust;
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
    &Uniform<&logic::v1::NewCreateConnectContractLogic,
             &logic::v1::CreateConnectContractLogic::CreateConnectContract>;
inline constexpr HandlerMaker GetContractHandler =
    &Uniform<&contracts::NewGetContractLogic, &contracts::GetContractLogic::GetContract>;
inline constexpr HandlerMaker AcceptConnectContractHandler =
    &Uniform<&contracts::NewAcceptConnectContractLogic,
             &contracts::AcceptConnectContractLogic::AcceptConnectContract>;
inline constexpr HandlerMaker ConfirmConnectContractHandler =
    &Uniform<&contracts::NewConfirmConnectContractLogic,
             &contracts::ConfirmConnectContractLogic::ConfirmConnectContract>;
inline constexpr HandlerMaker RejectConnectContractHandler =
    &Uniform<&contracts::NewRejectConnectContractLogic,
             &contracts::RejectConnectContractLogic::RejectConnectContract>;

// Trust contracts and their removal.
inline constexpr HandlerMaker CreateTrustContractHandler =
    &Uniform<&contracts::NewCreateTrustContractLogic,
             &contracts::CreateTrustContractLogic::CreateTrustContract>;
inline constexpr HandlerMaker AcceptTrustContractHandler =
    &Uniform<&contracts::trust::NewAcceptTrustContractLogic,
             &contracts::trust::AcceptTrustContractLogic::AcceptTrustContract>;
inline constexpr HandlerMaker RejectTrustContractHandler =
    &Uniform<&contracts::trust::NewRejectTrustContractLogic,
             &contracts::trust::RejectTrustContractLogic::RejectTrustContract>;
inline constexpr HandlerMaker RemoveTrustContractHandler =
    &Uniform<&contract::NewRemoveTrustContractLogic,
             &contract::RemoveTrustContractLogic::RemoveTrustContract>;
inline constexpr HandlerMaker PreRemoveTrustContractHandler =
    &Uniform<&contract::NewPreRemoveTrustContractLogic,
             &contract::PreRemoveTrustContractLogic::PreRemoveTrustContract>;
inline constexpr HandlerMaker ConfirmRemoveTrustContractHandler =
    &Uniform<&contract::NewConfirmRemoveTrustContractLogic,
             &contract::ConfirmRemoveTrustContractLogic::ConfirmRemoveTrustContract>;
inline constexpr HandlerMaker RejectRemoveTrustContractHandler =
    &Uniform<&contract::NewRejectRemoveTrustContractLogic,
             &contract::RejectRemoveTrustContractLogic::RejectRemoveTrustContract>;

// The contract query: a framework binding failure is answered 400 with the
// error text as plain text, not with the envelope; then the route's own
// query-string binding fills the record. Prints two lines to standard output.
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
