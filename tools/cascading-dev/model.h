// The dev backend's in-memory world: the node tree seen from the current node,
// nodes that applied to join it, contracts with their workflows, and the
// records of invocations. Each method answers one backend method, or refuses
// it with the cascading error code the real backend would send.
//
// Every method may be called from any thread; one mutex guards the whole
// model, so each call sees and leaves a consistent state.
//
// Workflows (a refused step leaves everything unchanged):
//  * connect to parent: create -> CREATED (target offline) or PENDING;
//    accept -> TO_BE_CONFIRMED with a fresh public key; confirm with that key
//    -> COMPLETED and the source joins the tree below the target; reject from
//    CREATED, PENDING, APPROVED or TO_BE_CONFIRMED -> REJECTED.
//  * trust: create -> CREATED or PENDING; accept -> COMPLETED; reject ->
//    REJECTED; pre-remove from APPROVED, CONFIRMED or COMPLETED -> DELETING;
//    confirm-remove deletes it; reject-remove restores the earlier state;
//    direct removal deletes it unless it is DELETING.
//  * node removal runs on the node's own connect contract: pre-remove ->
//    DELETING, confirm removes the node, reject restores the contract; the
//    root, the current node, a node with children and a node with live trust
//    contracts can not be removed (Force removes a whole subtree).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "api/tovra/svc/cascading/cascading.pb.h"
#include "tools/cascading-dev/refusal.h"
#include "tools/cascading-dev/seed.h"

namespace qel::cascading_dev {

class Model {
 public:
  explicit Model(const Seed& seed);

  // Replaces everything with the seed's data; invocation records are dropped.
  void Reset(const Seed& seed);

  Refusal GetCurrentNode(const pb::GetCurrentNodeRequest& req, pb::GetCurrentNodeResponse* resp);
  Refusal GetNode(const pb::GetNodeRequest& req, pb::GetNodeResponse* resp);
  Refusal GetCurrentNodeChildrenNodes(const pb::GetCurrentNodeChildrenNodesRequest& req,
                                      pb::GetCurrentNodeChildrenNodesResponse* resp);
  Refusal GetNodesOfTrustCurrentNode(const pb::GetNodesOfTrustCurrentNodeRequest& req,
                                     pb::GetNodesOfTrustCurrentNodeResponse* resp);
  Refusal CountCurrentNodeChildrenNodes(const pb::CountCurrentNodeChildrenNodesRequest& req,
                                        pb::CountCurrentNodeChildrenNodesResponse* resp);
  Refusal GetCurrentNodeParentNode(const pb::GetCurrentNodeParentNodeRequest& req,
                                   pb::GetCurrentNodeParentNodeResponse* resp);
  Refusal GetNodeTree(const pb::GetNodeTreeRequest& req, pb::GetNodeTreeResponse* resp);
  Refusal GetNodeTreeLevel(const pb::GetNodeTreeLevelRequest& req,
                           pb::GetNodeTreeLevelResponse* resp);
  Refusal RefreshNodeTree(const pb::RefreshNodeTreeRequest& req, pb::RefreshNodeTreeResponse* resp);
  Refusal QueryNodes(const pb::QueryNodesRequest& req, pb::QueryNodesResponse* resp);
  Refusal UpdateNode(const pb::UpdateNodeRequest& req, pb::UpdateNodeResponse* resp);

  Refusal CheckRemoveNode(const pb::CheckRemoveNodeRequest& req, pb::CheckRemoveNodeResponse* resp);
  Refusal RemoveNode(const pb::RemoveNodeRequest& req, pb::RemoveNodeResponse* resp);
  Refusal PreRemoveNode(const pb::PreRemoveNodeRequest& req, pb::PreRemoveNodeResponse* resp);
  Refusal ConfirmRemoveNode(const pb::ConfirmRemoveNodeRequest& req,
                            pb::ConfirmRemoveNodeResponse* resp);
  Refusal RejectRemoveNode(const pb::RejectRemoveNodeRequest& req,
                           pb::RejectRemoveNodeResponse* resp);

  Refusal CreateConnectToParentNode(const pb::CreateConnectToParentNodeRequest& req,
                                    pb::CreateConnectToParentNodeResponse* resp);
  Refusal AcceptConnectToParentNodeContract(const pb::AcceptConnectToParentNodeContractRequest& req,
                                            pb::AcceptConnectToParentNodeContractResponse* resp);
  Refusal ConfirmConnectToParentNodeContract(
      const pb::ConfirmConnectToParentNodeContractRequest& req,
      pb::ConfirmConnectToParentNodeContractResponse* resp);
  Refusal RejectConnectToParentNodeContract(const pb::RejectConnectToParentNodeContractRequest& req,
                                            pb::RejectConnectToParentNodeContractResponse* resp);

  Refusal CreateTrustRelation(const pb::CreateTrustRelationRequest& req,
                              pb::CreateTrustRelationResponse* resp);
  Refusal AcceptTrustRelation(const pb::AcceptTrustRelationRequest& req,
                              pb::AcceptTrustRelationResponse* resp);
  Refusal RejectTrustRelation(const pb::RejectTrustRelationRequest& req,
                              pb::RejectTrustRelationResponse* resp);
  Refusal PreRemoveTrustRelation(const pb::PreRemoveTrustRelationRequest& req,
                                 pb::PreRemoveTrustRelationResponse* resp);
  Refusal ConfirmRemoveTrustRelation(const pb::ConfirmRemoveTrustRelationRequest& req,
                                     pb::ConfirmRemoveTrustRelationResponse* resp);
  Refusal RejectRemoveTrustRelation(const pb::RejectRemoveTrustRelationRequest& req,
                                    pb::RejectRemoveTrustRelationResponse* resp);
  Refusal RemoveTrustRelation(const pb::RemoveTrustRelationRequest& req,
                              pb::RemoveTrustRelationResponse* resp);

  Refusal GetContract(const pb::GetContractRequest& req, pb::GetContractResponse* resp);
  Refusal QueryContracts(const pb::QueryContractsRequest& req, pb::QueryContractsResponse* resp);
  Refusal CountContracts(const pb::CountContractsRequest& req, pb::CountContractsResponse* resp);

  // Invocation support: the invoking node, the tree membership of a target,
  // fresh record ids and the stored records (the newest, within both limits).
  static constexpr size_t kRecordLimit = 1000;
  static constexpr size_t kRecordBytesLimit = 64 * 1024 * 1024;
  std::string CurrentNodeId() const;
  bool IsMember(const std::string& node_id) const;
  std::string NewInvokeId();
  void StoreInvokeRecord(pb::InvokeRecord record);
  Refusal QueryInvokeNodeServiceRecords(const pb::QueryInvokeNodeServiceRecordsRequest& req,
                                        pb::QueryInvokeNodeServiceRecordsResponse* resp);
  Refusal GetInvokeNodeServiceRecords(const pb::GetInvokeNodeServiceRecordRequest& req,
                                      pb::GetInvokeNodeServiceRecordResponse* resp);

 private:
  struct NodeEntry {
    pb::CascadingNode node;  // derived fields unset; View() fills them
    bool in_tree = true;
    uint64_t seq = 0;
  };
  struct ContractEntry {
    pb::NodeContract contract;
    // The state a DELETING contract returns to when its removal is rejected.
    pb::ContractStatus before_deleting = pb::COMPLETED;
    uint64_t seq = 0;
  };

  void ResetLocked(const Seed& seed);
  NodeEntry* FindNode(const std::string& id);
  ContractEntry* FindContract(const std::string& id);
  pb::CascadingNode View(const NodeEntry& entry) const;
  int LevelOf(const NodeEntry& entry) const;
  std::vector<const NodeEntry*> ChildrenOf(const std::string& id) const;
  std::vector<const NodeEntry*> TreeOrder() const;
  std::vector<const ContractEntry*> Matching(const pb::ContractFilterOption& filter) const;
  NodeEntry* FindByMeta(const pb::CascadingNodeMeta& meta);
  // Resolves the node of a removal step: known, a member of the tree.
  Refusal MemberForRemoval(const std::string& id, NodeEntry** node);
  // Why a member can not be removed now; ok when it can.
  Refusal RemovalBlocker(const NodeEntry& node) const;
  // The contract of a workflow step: present, of the expected kind.
  Refusal ContractForStep(const std::string& id, pb::ContractType type, ContractEntry** contract);
  void RemoveMembers(const std::vector<std::string>& ids);
  std::string NewId(const std::string& prefix);

  mutable std::mutex mu_;
  std::string current_id_;
  int max_level_ = 5;
  std::map<std::string, NodeEntry> nodes_;
  std::map<std::string, ContractEntry> contracts_;
  std::deque<pb::InvokeRecord> records_;  // oldest first
  size_t record_bytes_ = 0;
  uint64_t next_seq_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace qel::cascading_dev
