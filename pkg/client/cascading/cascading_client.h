// The typed client of the backend service `CascadingModule`: one coroutine
// method per method of the service, each a unary call through the shared
// connection's retrying, language-marking wrapper.
//
// Copies share one connection; any number of coroutines may call at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "api/tovra/svc/cascading/cascading.grpc.pb.h"
#include "framework/context/context.h"
#include "framework/errors/error.h"
#include "framework/utils/grpc/client_grpc/client_grpc.h"
#include "pkg/client/cascading/config.h"

namespace qel::cascading {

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

class CascadingModuleClient {
 public:
  // An empty client that must not be called; real ones come from
  // NewCascadingClient.
  CascadingModuleClient() = default;
  explicit CascadingModuleClient(std::shared_ptr<client_grpc::ClientConn> conn);

  // "/tovra.qel.cascading.CascadingModule/<method>" for each method.
#define QEL_CASCADING_DECLARE(method, request, response)                            \
  boost::asio::awaitable<errors::Result<::tovra::qel::cascading::response>> method( \
      Context ctx, ::tovra::qel::cascading::request req) const;
  QEL_CASCADING_METHODS(QEL_CASCADING_DECLARE)
#undef QEL_CASCADING_DECLARE

  const std::shared_ptr<client_grpc::ClientConn>& conn() const { return conn_; }

 private:
  std::shared_ptr<client_grpc::ClientConn> conn_;
  std::shared_ptr<::tovra::qel::cascading::CascadingModule::Stub> stub_;
};

// Builds the client with the size limits of `config` on every call. Fails
// when the connection cannot be created (for example `Insecure` false).
errors::Result<CascadingModuleClient> NewCascadingClient(const Config& config);

}  // namespace qel::cascading
