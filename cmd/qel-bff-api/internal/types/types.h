// The JSON records that several routes share: a node and its address data, a
// contract in full and in its short forms, the rows of the list views, and the
// paging and filter records of the contract query.
//
// Plain values owned by one request; not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "framework/record/record.h"

namespace qel::app::types {

using record::Bytes;
using record::kOptional;
using record::List;
using record::Map;
using record::Member;

inline constexpr std::string_view kContractStatusOptions[] = {"0", "1", "2", "3", "4",
                                                              "5", "6", "7", "8", "9"};
inline constexpr std::string_view kContractTypeOptions[] = {"0", "1"};

// How to reach a node. Every key may be absent in a request.
struct CascadingNodeMeta {
  std::string address;
  std::string name;
  std::string port;
  std::string realm;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&CascadingNodeMeta::address, "Address").Json("address", kOptional),
        Member(&CascadingNodeMeta::name, "Name").Json("name", kOptional),
        Member(&CascadingNodeMeta::port, "Port").Json("port", kOptional),
        Member(&CascadingNodeMeta::realm, "Realm").Json("realm", kOptional),
    };
  }
};

// One node of the tree.
struct CascadingNode {
  std::string id;
  bool is_current = false;
  bool is_root = false;
  std::int32_t level = 0;
  std::string parent_node_id;
  std::optional<CascadingNodeMeta> meta;
  std::string contract_id;
  std::string create_at;
  std::string communicate_at;
  bool online_status = false;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&CascadingNode::id, "Id").Json("id"),
        Member(&CascadingNode::is_current, "IsCurrent").Json("is_current"),
        Member(&CascadingNode::is_root, "IsRoot").Json("is_root"),
        Member(&CascadingNode::level, "Level").Json("level"),
        Member(&CascadingNode::parent_node_id, "ParentNodeId").Json("parent_node_id"),
        Member(&CascadingNode::meta, "Meta").Json("meta"),
        Member(&CascadingNode::contract_id, "ContractId").Json("contract_id"),
        Member(&CascadingNode::create_at, "CreateAt").Json("create_at"),
        Member(&CascadingNode::communicate_at, "CommunicateAt").Json("communicate_at"),
        Member(&CascadingNode::online_status, "OnlineStatus").Json("online_status"),
    };
  }
};

// One contract in full.
struct NodeContract {
  std::string id;
  std::string source_node_id;
  std::string target_node_id;
  List<std::string> audit_node_ids;
  std::optional<CascadingNodeMeta> target_node_meta;
  std::int64_t contract_type = 0;
  std::int64_t contract_status = 0;
  std::string apply_message;
  std::string accept_message;
  std::string reject_message;
  std::string create_at;
  std::string approved_at;
  std::string confirm_at;
  std::string finist_at;
  Bytes accept_public_key;
  Bytes target_public_key;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&NodeContract::id, "Id").Json("id"),
        Member(&NodeContract::source_node_id, "SourceNodeId").Json("source_node_id"),
        Member(&NodeContract::target_node_id, "TargetNodeId").Json("target_node_id"),
        Member(&NodeContract::audit_node_ids, "AuditNodeIds").Json("auditNode_ids"),
        Member(&NodeContract::target_node_meta, "TargetNodeMeta").Json("target_node_meta"),
        Member(&NodeContract::contract_type, "ContractType")
            .Json("contract_type", {.options = kContractTypeOptions}),
        Member(&NodeContract::contract_status, "ContractStatus")
            .Json("contract_status", {.options = kContractStatusOptions}),
        Member(&NodeContract::apply_message, "ApplyMessage").Json("apply_message"),
        Member(&NodeContract::accept_message, "AcceptMessage").Json("accept_message"),
        Member(&NodeContract::reject_message, "RejectMessage").Json("reject_message"),
        Member(&NodeContract::create_at, "CreateAt").Json("create_at"),
        Member(&NodeContract::approved_at, "ApprovedAt").Json("approved_at"),
        Member(&NodeContract::confirm_at, "ConfirmAt").Json("confirm_at"),
        Member(&NodeContract::finist_at, "FinistAt").Json("finist_at"),
        Member(&NodeContract::accept_public_key, "AcceptPublicKey").Json("accept_public_key"),
        Member(&NodeContract::target_public_key, "TargetPublicKey").Json("target_public_key"),
    };
  }
};

// The short form of a contract shown beside a node in the node views.
struct ContractInfo {
  std::string id;
  std::int64_t status = 0;
  std::string apply_message;
  std::string accept_message;
  std::string create_at;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&ContractInfo::id, "Id").Json("id"),
        Member(&ContractInfo::status, "Status")
            .Json("contract_status", {.options = kContractStatusOptions}),
        Member(&ContractInfo::apply_message, "ApplyMessage").Json("apply_message"),
        Member(&ContractInfo::accept_message, "AcceptMessage").Json("accept_message"),
        Member(&ContractInfo::create_at, "CreateAt").Json("create_at"),
    };
  }
};

// One row of the node views: a node with the contract that joins it.
struct CascadingInfo {
  CascadingNode node;
  ContractInfo contract;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&CascadingInfo::node, "Node").Json("node"),
        Member(&CascadingInfo::contract, "Contract").Json("contract"),
    };
  }
};

// One row of the list of unconfirmed connect contracts.
struct ConnectContractInfo {
  std::string id;
  std::int64_t status = 0;
  std::string source_node_id;
  std::string source_node_realm;
  std::string source_node_name;
  std::string create_at;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&ConnectContractInfo::id, "Id").Json("id"),
        Member(&ConnectContractInfo::status, "Status")
            .Json("contract_status", {.options = kContractStatusOptions}),
        Member(&ConnectContractInfo::source_node_id, "SourceNodeId").Json("source_node_id"),
        Member(&ConnectContractInfo::source_node_realm, "SourceNodeRealm")
            .Json("source_node_realm"),
        Member(&ConnectContractInfo::source_node_name, "SourceNodeName").Json("source_node_name"),
        Member(&ConnectContractInfo::create_at, "CreateAt").Json("create_at"),
    };
  }
};

// One row of the trust contract lists.
struct TrustContractInfo {
  std::string id;
  std::int64_t status = 0;
  std::string source_node_id;
  std::string source_node_realm;
  std::string target_nod_id;
  std::string target_node_realm;
  std::string apply_message;
  std::string accept_message;
  std::string create_at;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&TrustContractInfo::id, "Id").Json("id"),
        Member(&TrustContractInfo::status, "Status")
            .Json("contract_status", {.options = kContractStatusOptions}),
        Member(&TrustContractInfo::source_node_id, "SourceNodeId").Json("source_node_id"),
        Member(&TrustContractInfo::source_node_realm, "SourceNodeRealm").Json("source_node_realm"),
        Member(&TrustContractInfo::target_nod_id, "TargetNodId").Json("target_node_id"),
        Member(&TrustContractInfo::target_node_realm, "TargetNodeRealm").Json("target_node_realm"),
        Member(&TrustContractInfo::apply_message, "ApplyMessage").Json("apply_message"),
        Member(&TrustContractInfo::accept_message, "AcceptMessage").Json("accept_message"),
        Member(&TrustContractInfo::create_at, "CreateAt").Json("create_at"),
    };
  }
};

// Paging of the contract query; never written into an answer.
struct PagingConfig {
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&PagingConfig::offset, "Offset").Json("offset"),
        Member(&PagingConfig::limit, "Limit").Json("limit"),
    };
  }
};

// Filters of the contract query; never written into an answer. Within one
// list the values are alternatives.
struct ContractFilterOption {
  std::vector<std::int64_t> status_filters;
  std::vector<std::int64_t> type_filters;
  std::vector<std::string> source_node_filters;
  std::vector<std::string> target_node_filters;
  std::vector<std::string> audit_node_filters;
  std::vector<std::string> contract_id_filters;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&ContractFilterOption::status_filters, "StatusFilters")
            .Json("status_filters", {.options = kContractStatusOptions}),
        Member(&ContractFilterOption::type_filters, "TypeFilters")
            .Json("type_filters", {.options = kContractTypeOptions}),
        Member(&ContractFilterOption::source_node_filters, "SourceNodeFilters")
            .Json("source_node_filters"),
        Member(&ContractFilterOption::target_node_filters, "TargetNodeFilters")
            .Json("target_node_filters"),
        Member(&ContractFilterOption::audit_node_filters, "AuditNodeFilters")
            .Json("audit_node_filters"),
        Member(&ContractFilterOption::contract_id_filters, "ContractIdFilters")
            .Json("contract_id_filters"),
    };
  }
};

}  // namespace qel::app::types
