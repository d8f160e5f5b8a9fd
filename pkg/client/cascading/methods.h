// The methods of the backend service `CascadingModule` as one list, for code
// that is written once per method: the client's coroutines and the dev
// backend's handlers. Names are those of the schema's package.
//
// A macro only; it has no state.
#pragma once

// Every method of the service as X(method, request, response), in schema order.
#define QEL_CASCADING_METHODS(X)                                                                 \
  X(Ping, PingRequest, PingResponse)                                                             \
  X(CreateConnectToParentNode, CreateConnectToParentNodeRequest,                                 \
    CreateConnectToParentNodeResponse)                                                           \
  X(CheckRemoveNode, CheckRemoveNodeRequest, CheckRemoveNodeResponse)                            \
  X(RemoveNode, RemoveNodeRequest, RemoveNodeResponse)                                           \
  X(PreRemoveNode, PreRemoveNodeRequest, PreRemoveNodeResponse)                                  \
  X(ConfirmRemoveNode, ConfirmRemoveNodeRequest, ConfirmRemoveNodeResponse)                      \
  X(RejectRemoveNode, RejectRemoveNodeRequest, RejectRemoveNodeResponse)                         \
  X(CreateTrustRelation, CreateTrustRelationRequest, CreateTrustRelationResponse)                \
  X(PreRemoveTrustRelation, PreRemoveTrustRelationRequest, PreRemoveTrustRelationResponse)       \
  X(ConfirmRemoveTrustRelation, ConfirmRemoveTrustRelationRequest,                               \
    ConfirmRemoveTrustRelationResponse)                                                          \
  X(RejectRemoveTrustRelation, RejectRemoveTrustRelationRequest,                                 \
    RejectRemoveTrustRelationResponse)                                                           \
  X(RemoveTrustRelation, RemoveTrustRelationRequest, RemoveTrustRelationResponse)                \
  X(AcceptTrustRelation, AcceptTrustRelationRequest, AcceptTrustRelationResponse)                \
  X(RejectTrustRelation, RejectTrustRelationRequest, RejectTrustRelationResponse)                \
  X(GetNodeTree, GetNodeTreeRequest, GetNodeTreeResponse)                                        \
  X(GetNodeTreeLevel, GetNodeTreeLevelRequest, GetNodeTreeLevelResponse)                         \
  X(RefreshNodeTree, RefreshNodeTreeRequest, RefreshNodeTreeResponse)                            \
  X(QueryContracts, QueryContractsRequest, QueryContractsResponse)                               \
  X(CountContracts, CountContractsRequest, CountContractsResponse)                               \
  X(QueryNodes, QueryNodesRequest, QueryNodesResponse)                                           \
  X(GetContract, GetContractRequest, GetContractResponse)                                        \
  X(RejectConnectToParentNodeContract, RejectConnectToParentNodeContractRequest,                 \
    RejectConnectToParentNodeContractResponse)                                                   \
  X(AcceptConnectToParentNodeContract, AcceptConnectToParentNodeContractRequest,                 \
    AcceptConnectToParentNodeContractResponse)                                                   \
  X(ConfirmConnectToParentNodeContract, ConfirmConnectToParentNodeContractRequest,               \
    ConfirmConnectToParentNodeContractResponse)                                                  \
  X(GetCurrentNode, GetCurrentNodeRequest, GetCurrentNodeResponse)                               \
  X(GetNode, GetNodeRequest, GetNodeResponse)                                                    \
  X(GetCurrentNodeChildrenNodes, GetCurrentNodeChildrenNodesRequest,                             \
    GetCurrentNodeChildrenNodesResponse)                                                         \
  X(GetNodesOfTrustCurrentNode, GetNodesOfTrustCurrentNodeRequest,                               \
    GetNodesOfTrustCurrentNodeResponse)                                                          \
  X(CountCurrentNodeChildrenNodes, CountCurrentNodeChildrenNodesRequest,                         \
    CountCurrentNodeChildrenNodesResponse)                                                       \
  X(GetCurrentNodeParentNode, GetCurrentNodeParentNodeRequest, GetCurrentNodeParentNodeResponse) \
  X(UpdateNode, UpdateNodeRequest, UpdateNodeResponse)                                           \
  X(InvokeNodeService, InvokeNodeServiceRequest, InvokeNodeServiceResponse)                      \
  X(BatchInvokeNodeService, BatchInvokeNodeServiceRequest, BatchInvokeNodeServiceResponse)       \
  X(QueryInvokeNodeServiceRecords, QueryInvokeNodeServiceRecordsRequest,                         \
    QueryInvokeNodeServiceRecordsResponse)                                                       \
  X(GetInvokeNodeServiceRecords, GetInvokeNodeServiceRecordRequest,                              \
    GetInvokeNodeServiceRecordResponse)
