#include "tools/cascading-dev/service.h"

#include <thread>

#include "framework/log/process_log.h"
#include "tools/cascading-dev/status.h"

namespace qel::cascading_dev {
namespace {

// The caller's language travels as the call metadata entry "lang".
std::string LangOf(const grpc::ServerContext* ctx) {
  const auto& metadata = ctx->client_metadata();
  auto it = metadata.find("lang");
  return it == metadata.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

// Holds the call back for `delay`, giving up early when the caller leaves.
void Hold(grpc::ServerContext* ctx, std::chrono::milliseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
  }
}

std::string SubCodeName(int code) {
  const std::string& name = pb::ErrorCode_Name(static_cast<pb::ErrorCode>(code));
  return name.empty() ? std::to_string(code) : name;
}

}  // namespace

template <class Request, class Handler>
grpc::Status DevService::Serve(const char* method, grpc::ServerContext* ctx, const Request& req,
                               Handler&& handler) {
  const std::string lang = LangOf(ctx);
  journal_->Record(method, req, lang);
  if (std::optional<FaultRule> fault = faults_->Take(method)) {
    if (fault->delay.count() > 0) {
      Hold(ctx, fault->delay);
      if (ctx->IsCancelled()) {
        journal_->RecordCancelled(method);
        return grpc::Status::CANCELLED;
      }
    }
    if (fault->code) {
      log::Info("injected failure",
                {{"method", method},
                 {"code", std::to_string(static_cast<int>(*fault->code))},
                 {"sub_code", fault->sub_code ? SubCodeName(*fault->sub_code) : ""}});
      return InjectedStatus(*fault->code, fault->sub_code, fault->message, lang);
    }
  }
  try {
    const Refusal refusal = handler(lang);
    if (refusal) {
      log::Info("refused", {{"method", method},
                            {"sub_code", SubCodeName(refusal.code)},
                            {"reason", refusal.message}});
      return RefusalStatus(refusal, lang);
    }
    log::Debug("served", {{"method", method}});
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    log::Error("call failed", {{"method", method}, {"error", e.what()}});
    return RefusalStatus(Refuse(pb::ServerInternalError, e.what()), lang);
  }
}

grpc::Status DevService::Ping(grpc::ServerContext* ctx, const pb::PingRequest* req,
                              pb::PingResponse* resp) {
  return Serve("Ping", ctx, *req, [&](const std::string&) {
    resp->set_message("pong: " + req->message());
    return Refusal{};
  });
}

grpc::Status DevService::CreateConnectToParentNode(grpc::ServerContext* ctx,
                                                   const pb::CreateConnectToParentNodeRequest* req,
                                                   pb::CreateConnectToParentNodeResponse* resp) {
  return Serve("CreateConnectToParentNode", ctx, *req,
               [&](const std::string&) { return model_->CreateConnectToParentNode(*req, resp); });
}

grpc::Status DevService::CheckRemoveNode(grpc::ServerContext* ctx,
                                         const pb::CheckRemoveNodeRequest* req,
                                         pb::CheckRemoveNodeResponse* resp) {
  return Serve("CheckRemoveNode", ctx, *req,
               [&](const std::string&) { return model_->CheckRemoveNode(*req, resp); });
}

grpc::Status DevService::RemoveNode(grpc::ServerContext* ctx, const pb::RemoveNodeRequest* req,
                                    pb::RemoveNodeResponse* resp) {
  return Serve("RemoveNode", ctx, *req,
               [&](const std::string&) { return model_->RemoveNode(*req, resp); });
}

grpc::Status DevService::PreRemoveNode(grpc::ServerContext* ctx,
                                       const pb::PreRemoveNodeRequest* req,
                                       pb::PreRemoveNodeResponse* resp) {
  return Serve("PreRemoveNode", ctx, *req,
               [&](const std::string&) { return model_->PreRemoveNode(*req, resp); });
}

grpc::Status DevService::ConfirmRemoveNode(grpc::ServerContext* ctx,
                                           const pb::ConfirmRemoveNodeRequest* req,
                                           pb::ConfirmRemoveNodeResponse* resp) {
  return Serve("ConfirmRemoveNode", ctx, *req,
               [&](const std::string&) { return model_->ConfirmRemoveNode(*req, resp); });
}

grpc::Status DevService::RejectRemoveNode(grpc::ServerContext* ctx,
                                          const pb::RejectRemoveNodeRequest* req,
                                          pb::RejectRemoveNodeResponse* resp) {
  return Serve("RejectRemoveNode", ctx, *req,
               [&](const std::string&) { return model_->RejectRemoveNode(*req, resp); });
}

grpc::Status DevService::CreateTrustRelation(grpc::ServerContext* ctx,
                                             const pb::CreateTrustRelationRequest* req,
                                             pb::CreateTrustRelationResponse* resp) {
  return Serve("CreateTrustRelation", ctx, *req,
               [&](const std::string&) { return model_->CreateTrustRelation(*req, resp); });
}

grpc::Status DevService::PreRemoveTrustRelation(grpc::ServerContext* ctx,
                                                const pb::PreRemoveTrustRelationRequest* req,
                                                pb::PreRemoveTrustRelationResponse* resp) {
  return Serve("PreRemoveTrustRelation", ctx, *req,
               [&](const std::string&) { return model_->PreRemoveTrustRelation(*req, resp); });
}

grpc::Status DevService::ConfirmRemoveTrustRelation(
    grpc::ServerContext* ctx, const pb::ConfirmRemoveTrustRelationRequest* req,
    pb::ConfirmRemoveTrustRelationResponse* resp) {
  return Serve("ConfirmRemoveTrustRelation", ctx, *req,
               [&](const std::string&) { return model_->ConfirmRemoveTrustRelation(*req, resp); });
}

grpc::Status DevService::RejectRemoveTrustRelation(grpc::ServerContext* ctx,
                                                   const pb::RejectRemoveTrustRelationRequest* req,
                                                   pb::RejectRemoveTrustRelationResponse* resp) {
  return Serve("RejectRemoveTrustRelation", ctx, *req,
               [&](const std::string&) { return model_->RejectRemoveTrustRelation(*req, resp); });
}

grpc::Status DevService::RemoveTrustRelation(grpc::ServerContext* ctx,
                                             const pb::RemoveTrustRelationRequest* req,
                                             pb::RemoveTrustRelationResponse* resp) {
  return Serve("RemoveTrustRelation", ctx, *req,
               [&](const std::string&) { return model_->RemoveTrustRelation(*req, resp); });
}

grpc::Status DevService::AcceptTrustRelation(grpc::ServerContext* ctx,
                                             const pb::AcceptTrustRelationRequest* req,
                                             pb::AcceptTrustRelationResponse* resp) {
  return Serve("AcceptTrustRelation", ctx, *req,
               [&](const std::string&) { return model_->AcceptTrustRelation(*req, resp); });
}

grpc::Status DevService::RejectTrustRelation(grpc::ServerContext* ctx,
                                             const pb::RejectTrustRelationRequest* req,
                                             pb::RejectTrustRelationResponse* resp) {
  return Serve("RejectTrustRelation", ctx, *req,
               [&](const std::string&) { return model_->RejectTrustRelation(*req, resp); });
}

grpc::Status DevService::GetNodeTree(grpc::ServerContext* ctx, const pb::GetNodeTreeRequest* req,
                                     pb::GetNodeTreeResponse* resp) {
  return Serve("GetNodeTree", ctx, *req,
               [&](const std::string&) { return model_->GetNodeTree(*req, resp); });
}

grpc::Status DevService::GetNodeTreeLevel(grpc::ServerContext* ctx,
                                          const pb::GetNodeTreeLevelRequest* req,
                                          pb::GetNodeTreeLevelResponse* resp) {
  return Serve("GetNodeTreeLevel", ctx, *req,
               [&](const std::string&) { return model_->GetNodeTreeLevel(*req, resp); });
}

grpc::Status DevService::RefreshNodeTree(grpc::ServerContext* ctx,
                                         const pb::RefreshNodeTreeRequest* req,
                                         pb::RefreshNodeTreeResponse* resp) {
  return Serve("RefreshNodeTree", ctx, *req,
               [&](const std::string&) { return model_->RefreshNodeTree(*req, resp); });
}

grpc::Status DevService::QueryContracts(grpc::ServerContext* ctx,
                                        const pb::QueryContractsRequest* req,
                                        pb::QueryContractsResponse* resp) {
  return Serve("QueryContracts", ctx, *req,
               [&](const std::string&) { return model_->QueryContracts(*req, resp); });
}

grpc::Status DevService::CountContracts(grpc::ServerContext* ctx,
                                        const pb::CountContractsRequest* req,
                                        pb::CountContractsResponse* resp) {
  return Serve("CountContracts", ctx, *req,
               [&](const std::string&) { return model_->CountContracts(*req, resp); });
}

grpc::Status DevService::QueryNodes(grpc::ServerContext* ctx, const pb::QueryNodesRequest* req,
                                    pb::QueryNodesResponse* resp) {
  return Serve("QueryNodes", ctx, *req,
               [&](const std::string&) { return model_->QueryNodes(*req, resp); });
}

grpc::Status DevService::GetContract(grpc::ServerContext* ctx, const pb::GetContractRequest* req,
                                     pb::GetContractResponse* resp) {
  return Serve("GetContract", ctx, *req,
               [&](const std::string&) { return model_->GetContract(*req, resp); });
}

grpc::Status DevService::RejectConnectToParentNodeContract(
    grpc::ServerContext* ctx, const pb::RejectConnectToParentNodeContractRequest* req,
    pb::RejectConnectToParentNodeContractResponse* resp) {
  return Serve("RejectConnectToParentNodeContract", ctx, *req, [&](const std::string&) {
    return model_->RejectConnectToParentNodeContract(*req, resp);
  });
}

grpc::Status DevService::AcceptConnectToParentNodeContract(
    grpc::ServerContext* ctx, const pb::AcceptConnectToParentNodeContractRequest* req,
    pb::AcceptConnectToParentNodeContractResponse* resp) {
  return Serve("AcceptConnectToParentNodeContract", ctx, *req, [&](const std::string&) {
    return model_->AcceptConnectToParentNodeContract(*req, resp);
  });
}

grpc::Status DevService::ConfirmConnectToParentNodeContract(
    grpc::ServerContext* ctx, const pb::ConfirmConnectToParentNodeContractRequest* req,
    pb::ConfirmConnectToParentNodeContractResponse* resp) {
  return Serve("ConfirmConnectToParentNodeContract", ctx, *req, [&](const std::string&) {
    return model_->ConfirmConnectToParentNodeContract(*req, resp);
  });
}

grpc::Status DevService::GetCurrentNode(grpc::ServerContext* ctx,
                                        const pb::GetCurrentNodeRequest* req,
                                        pb::GetCurrentNodeResponse* resp) {
  return Serve("GetCurrentNode", ctx, *req,
               [&](const std::string&) { return model_->GetCurrentNode(*req, resp); });
}

grpc::Status DevService::GetNode(grpc::ServerContext* ctx, const pb::GetNodeRequest* req,
                                 pb::GetNodeResponse* resp) {
  return Serve("GetNode", ctx, *req,
               [&](const std::string&) { return model_->GetNode(*req, resp); });
}

grpc::Status DevService::GetCurrentNodeChildrenNodes(
    grpc::ServerContext* ctx, const pb::GetCurrentNodeChildrenNodesRequest* req,
    pb::GetCurrentNodeChildrenNodesResponse* resp) {
  return Serve("GetCurrentNodeChildrenNodes", ctx, *req,
               [&](const std::string&) { return model_->GetCurrentNodeChildrenNodes(*req, resp); });
}

grpc::Status DevService::GetNodesOfTrustCurrentNode(
    grpc::ServerContext* ctx, const pb::GetNodesOfTrustCurrentNodeRequest* req,
    pb::GetNodesOfTrustCurrentNodeResponse* resp) {
  return Serve("GetNodesOfTrustCurrentNode", ctx, *req,
               [&](const std::string&) { return model_->GetNodesOfTrustCurrentNode(*req, resp); });
}

grpc::Status DevService::CountCurrentNodeChildrenNodes(
    grpc::ServerContext* ctx, const pb::CountCurrentNodeChildrenNodesRequest* req,
    pb::CountCurrentNodeChildrenNodesResponse* resp) {
  return Serve("CountCurrentNodeChildrenNodes", ctx, *req, [&](const std::string&) {
    return model_->CountCurrentNodeChildrenNodes(*req, resp);
  });
}

grpc::Status DevService::GetCurrentNodeParentNode(grpc::ServerContext* ctx,
                                                  const pb::GetCurrentNodeParentNodeRequest* req,
                                                  pb::GetCurrentNodeParentNodeResponse* resp) {
  return Serve("GetCurrentNodeParentNode", ctx, *req,
               [&](const std::string&) { return model_->GetCurrentNodeParentNode(*req, resp); });
}

grpc::Status DevService::UpdateNode(grpc::ServerContext* ctx, const pb::UpdateNodeRequest* req,
                                    pb::UpdateNodeResponse* resp) {
  return Serve("UpdateNode", ctx, *req,
               [&](const std::string&) { return model_->UpdateNode(*req, resp); });
}

grpc::Status DevService::InvokeNodeService(grpc::ServerContext* ctx,
                                           const pb::InvokeNodeServiceRequest* req,
                                           pb::InvokeNodeServiceResponse* resp) {
  return Serve("InvokeNodeService", ctx, *req, [&](const std::string& lang) {
    return invoker_->InvokeNodeService(*req, ctx->deadline(), lang, resp);
  });
}

grpc::Status DevService::BatchInvokeNodeService(grpc::ServerContext* ctx,
                                                const pb::BatchInvokeNodeServiceRequest* req,
                                                pb::BatchInvokeNodeServiceResponse* resp) {
  return Serve("BatchInvokeNodeService", ctx, *req, [&](const std::string& lang) {
    return invoker_->BatchInvokeNodeService(*req, ctx->deadline(), lang, resp);
  });
}

grpc::Status DevService::QueryInvokeNodeServiceRecords(
    grpc::ServerContext* ctx, const pb::QueryInvokeNodeServiceRecordsRequest* req,
    pb::QueryInvokeNodeServiceRecordsResponse* resp) {
  return Serve("QueryInvokeNodeServiceRecords", ctx, *req, [&](const std::string&) {
    return model_->QueryInvokeNodeServiceRecords(*req, resp);
  });
}

grpc::Status DevService::GetInvokeNodeServiceRecords(
    grpc::ServerContext* ctx, const pb::GetInvokeNodeServiceRecordRequest* req,
    pb::GetInvokeNodeServiceRecordResponse* resp) {
  return Serve("GetInvokeNodeServiceRecords", ctx, *req,
               [&](const std::string&) { return model_->GetInvokeNodeServiceRecords(*req, resp); });
}

}  // namespace qel::cascading_dev
