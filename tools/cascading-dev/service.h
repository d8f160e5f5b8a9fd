// The CascadingModule service over the in-memory model: every call is
// journaled, may meet an injected fault, and is answered by the model (or
// the invoker), a refusal becoming the failure status the real backend sends.
//
// gRPC runs the methods on its own threads; the service holds only pointers
// to parts that guard themselves.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

#include "api/tovra/svc/cascading/cascading.grpc.pb.h"
#include "tools/cascading-dev/faults.h"
#include "tools/cascading-dev/invoke.h"
#include "tools/cascading-dev/journal.h"
#include "tools/cascading-dev/model.h"

namespace qel::cascading_dev {

class DevService final : public pb::CascadingModule::Service {
 public:
  DevService(Model* model, Invoker* invoker, FaultInjector* faults, CallJournal* journal)
      : model_(model), invoker_(invoker), faults_(faults), journal_(journal) {}

  grpc::Status Ping(grpc::ServerContext* ctx, const pb::PingRequest* req,
                    pb::PingResponse* resp) override;
  grpc::Status CreateConnectToParentNode(grpc::ServerContext* ctx,
                                         const pb::CreateConnectToParentNodeRequest* req,
                                         pb::CreateConnectToParentNodeResponse* resp) override;
  grpc::Status CheckRemoveNode(grpc::ServerContext* ctx, const pb::CheckRemoveNodeRequest* req,
                               pb::CheckRemoveNodeResponse* resp) override;
  grpc::Status RemoveNode(grpc::ServerContext* ctx, const pb::RemoveNodeRequest* req,
                          pb::RemoveNodeResponse* resp) override;
  grpc::Status PreRemoveNode(grpc::ServerContext* ctx, const pb::PreRemoveNodeRequest* req,
                             pb::PreRemoveNodeResponse* resp) override;
  grpc::Status ConfirmRemoveNode(grpc::ServerContext* ctx, const pb::ConfirmRemoveNodeRequest* req,
                                 pb::ConfirmRemoveNodeResponse* resp) override;
  grpc::Status RejectRemoveNode(grpc::ServerContext* ctx, const pb::RejectRemoveNodeRequest* req,
                                pb::RejectRemoveNodeResponse* resp) override;
  grpc::Status CreateTrustRelation(grpc::ServerContext* ctx,
                                   const pb::CreateTrustRelationRequest* req,
                                   pb::CreateTrustRelationResponse* resp) override;
  grpc::Status PreRemoveTrustRelation(grpc::ServerContext* ctx,
                                      const pb::PreRemoveTrustRelationRequest* req,
                                      pb::PreRemoveTrustRelationResponse* resp) override;
  grpc::Status ConfirmRemoveTrustRelation(grpc::ServerContext* ctx,
                                          const pb::ConfirmRemoveTrustRelationRequest* req,
                                          pb::ConfirmRemoveTrustRelationResponse* resp) override;
  grpc::Status RejectRemoveTrustRelation(grpc::ServerContext* ctx,
                                         const pb::RejectRemoveTrustRelationRequest* req,
                                         pb::RejectRemoveTrustRelationResponse* resp) override;
  grpc::Status RemoveTrustRelation(grpc::ServerContext* ctx,
                                   const pb::RemoveTrustRelationRequest* req,
                                   pb::RemoveTrustRelationResponse* resp) override;
  grpc::Status AcceptTrustRelation(grpc::ServerContext* ctx,
                                   const pb::AcceptTrustRelationRequest* req,
                                   pb::AcceptTrustRelationResponse* resp) override;
  grpc::Status RejectTrustRelation(grpc::ServerContext* ctx,
                                   const pb::RejectTrustRelationRequest* req,
                                   pb::RejectTrustRelationResponse* resp) override;
  grpc::Status GetNodeTree(grpc::ServerContext* ctx, const pb::GetNodeTreeRequest* req,
                           pb::GetNodeTreeResponse* resp) override;
  grpc::Status GetNodeTreeLevel(grpc::ServerContext* ctx, const pb::GetNodeTreeLevelRequest* req,
                                pb::GetNodeTreeLevelResponse* resp) override;
  grpc::Status RefreshNodeTree(grpc::ServerContext* ctx, const pb::RefreshNodeTreeRequest* req,
                               pb::RefreshNodeTreeResponse* resp) override;
  grpc::Status QueryContracts(grpc::ServerContext* ctx, const pb::QueryContractsRequest* req,
                              pb::QueryContractsResponse* resp) override;
  grpc::Status CountContracts(grpc::ServerContext* ctx, const pb::CountContractsRequest* req,
                              pb::CountContractsResponse* resp) override;
  grpc::Status QueryNodes(grpc::ServerContext* ctx, const pb::QueryNodesRequest* req,
                          pb::QueryNodesResponse* resp) override;
  grpc::Status GetContract(grpc::ServerContext* ctx, const pb::GetContractRequest* req,
                           pb::GetContractResponse* resp) override;
  grpc::Status RejectConnectToParentNodeContract(
      grpc::ServerContext* ctx, const pb::RejectConnectToParentNodeContractRequest* req,
      pb::RejectConnectToParentNodeContractResponse* resp) override;
  grpc::Status AcceptConnectToParentNodeContract(
      grpc::ServerContext* ctx, const pb::AcceptConnectToParentNodeContractRequest* req,
      pb::AcceptConnectToParentNodeContractResponse* resp) override;
  grpc::Status ConfirmConnectToParentNodeContract(
      grpc::ServerContext* ctx, const pb::ConfirmConnectToParentNodeContractRequest* req,
      pb::ConfirmConnectToParentNodeContractResponse* resp) override;
  grpc::Status GetCurrentNode(grpc::ServerContext* ctx, const pb::GetCurrentNodeRequest* req,
                              pb::GetCurrentNodeResponse* resp) override;
  grpc::Status GetNode(grpc::ServerContext* ctx, const pb::GetNodeRequest* req,
                       pb::GetNodeResponse* resp) override;
  grpc::Status GetCurrentNodeChildrenNodes(grpc::ServerContext* ctx,
                                           const pb::GetCurrentNodeChildrenNodesRequest* req,
                                           pb::GetCurrentNodeChildrenNodesResponse* resp) override;
  grpc::Status GetNodesOfTrustCurrentNode(grpc::ServerContext* ctx,
                                          const pb::GetNodesOfTrustCurrentNodeRequest* req,
                                          pb::GetNodesOfTrustCurrentNodeResponse* resp) override;
  grpc::Status CountCurrentNodeChildrenNodes(
      grpc::ServerContext* ctx, const pb::CountCurrentNodeChildrenNodesRequest* req,
      pb::CountCurrentNodeChildrenNodesResponse* resp) override;
  grpc::Status GetCurrentNodeParentNode(grpc::ServerContext* ctx,
                                        const pb::GetCurrentNodeParentNodeRequest* req,
                                        pb::GetCurrentNodeParentNodeResponse* resp) override;
  grpc::Status UpdateNode(grpc::ServerContext* ctx, const pb::UpdateNodeRequest* req,
                          pb::UpdateNodeResponse* resp) override;
  grpc::Status InvokeNodeService(grpc::ServerContext* ctx, const pb::InvokeNodeServiceRequest* req,
                                 pb::InvokeNodeServiceResponse* resp) override;
  grpc::Status BatchInvokeNodeService(grpc::ServerContext* ctx,
                                      const pb::BatchInvokeNodeServiceRequest* req,
                                      pb::BatchInvokeNodeServiceResponse* resp) override;
  grpc::Status QueryInvokeNodeServiceRecords(
      grpc::ServerContext* ctx, const pb::QueryInvokeNodeServiceRecordsRequest* req,
      pb::QueryInvokeNodeServiceRecordsResponse* resp) override;
  grpc::Status GetInvokeNodeServiceRecords(grpc::ServerContext* ctx,
                                           const pb::GetInvokeNodeServiceRecordRequest* req,
                                           pb::GetInvokeNodeServiceRecordResponse* resp) override;

 private:
  template <class Request, class Handler>
  grpc::Status Serve(const char* method, grpc::ServerContext* ctx, const Request& req,
                     Handler&& handler);

  Model* model_;
  Invoker* invoker_;
  FaultInjector* faults_;
  CallJournal* journal_;
};

}  // namespace qel::cascading_dev
