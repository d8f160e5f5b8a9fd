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

// The backend's contract enumerations, carried as numbers. The names are the
// schema's own (openapi_test holds them to it); a key of either binds only
// the listed values.
inline constexpr record::EnumValue kContractStatusValues[] = {
    {"0", "CREATED", "Made; the other side has not acted on it yet."},
    {"1", "PENDING", "Waiting for the other side's answer."},
    {"2", "APPROVED", "Approved by the other side."},
    {"3", "REJECTED", "Rejected by the other side."},
    {"4", "TO_BE_CONFIRMED", "Accepted; waiting for the applicant's confirmation."},
    {"5", "CONFIRMED", "Confirmed by the applicant."},
    {"6", "COMPLETED", "Completed: the contract is in force."},
    {"7", "TIMEOUT", "Ran out of time before it was completed."},
    {"8", "FAILED", "Failed."},
    {"9", "DELETING", "Being removed."},
};
// Derived from the status table at compile time, so values and texts cannot drift apart: a new
// status is one new row in the table and needs no change here.
inline constexpr auto kContractStatusTexts = record::TextsOf(kContractStatusValues);
// Four records and the status filter point to this one object from their options, so a change in
// the table reaches contract_status and status_filters together. The address stays valid because
// the object has static storage.
inline constexpr record::Enum kContractStatus{"ContractStatus",
                                              "State of a contract in its workflow.",
                                              kContractStatusValues, kContractStatusTexts};

// The number is what travels in JSON, so a new kind needs a new number and the present rows have
// to keep theirs. The kind also tells a reader what to expect in NodeContract: audit_node_ids
// belongs to trust contracts, type 1.
inline constexpr record::EnumValue kContractTypeValues[] = {
    {"0", "ConnectToParentNode", "A node's application to join the tree under a parent node."},
    {"1", "CrossNodeTrust", "Trust between two nodes of the tree, approved by audit nodes."},
};
// Has to stand between the table and the Enum below, being built from the first and passed to the
// second.
inline constexpr auto kContractTypeTexts = record::TextsOf(kContractTypeValues);
// Restricts contract_type in NodeContract and type_filters in ContractFilterOption to the listed
// kinds, so 0 and 1 are accepted values and 2 is not.
inline constexpr record::Enum kContractType{"ContractType", "Kind of contract.",
                                            kContractTypeValues, kContractTypeTexts};

// How to reach a node. Every key may be absent in a request.
struct CascadingNodeMeta {
  static constexpr std::string_view kDescription = "How to reach a node: its address data.";

  // The four strings have no presence flag: an absent key and a key sent as "" both end as empty
  // text, and the code that reads a request cannot tell them apart. Whether there is address data
  // at all is expressed one level up, by the std::optional around this record in CascadingNode and
  // NodeContract.
  std::string address;
  std::string name;
  // Text and not a number, so a client sends "8080" in quotes. The record itself puts no range on
  // it.
  std::string port;
  std::string realm;

  // This list is what ties the fields to their JSON keys, so a field added above also needs an
  // entry here to be read or written. The return type is auto because the tuple's type follows
  // from its entries. Being static and constexpr, the list can be had at compile time without an
  // object. The struct counts as complete inside a member function's body, which is why pointers
  // to its members can be taken here.
  static constexpr auto Fields() {
    return std::tuple{
        Member(&CascadingNodeMeta::address, "Address")
            .Json("address", kOptional)
            .Doc("Network address of the node."),
        Member(&CascadingNodeMeta::name, "Name")
            .Json("name", kOptional)
            .Doc("Display name of the node."),
        Member(&CascadingNodeMeta::port, "Port")
            .Json("port", kOptional)
            .Doc("Port of the node, as text."),
        Member(&CascadingNodeMeta::realm, "Realm")
            .Json("realm", kOptional)
            .Doc("Realm of the node."),
    };
  }
};

// One node of the tree.
struct CascadingNode {
  static constexpr std::string_view kDescription = "One node of the cascade tree.";

  std::string id;
  // Relative to the service that answers: the same node read through another node's service has
  // false here. It is therefore not a lasting property of the node and should not be stored as
  // one.
  bool is_current = false;
  bool is_root = false;
  std::int32_t level = 0;
  std::string parent_node_id;
  // Keeps missing address data apart from address data whose texts are empty: the first is written
  // as null, the second as an object with four empty strings.
  std::optional<CascadingNodeMeta> meta;
  // The link to the contracts: CascadingInfo pairs a node with the contract that has this id.
  std::string contract_id;
  // A time as text, or empty. Fields declares both this one and communicate_at as kTimeOrEmpty, so
  // a reader has to test for the empty string before parsing.
  std::string create_at;
  std::string communicate_at;
  bool online_status = false;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&CascadingNode::id, "Id").Json("id").Doc("Node id."),
        Member(&CascadingNode::is_current, "IsCurrent")
            .Json("is_current")
            .Doc("True for the node this service's backend runs on."),
        Member(&CascadingNode::is_root, "IsRoot")
            .Json("is_root")
            .Doc("True for the root of the tree."),
        Member(&CascadingNode::level, "Level").Json("level").Doc("Level of the node in the tree."),
        Member(&CascadingNode::parent_node_id, "ParentNodeId")
            .Json("parent_node_id")
            .Doc("Id of the parent node."),
        Member(&CascadingNode::meta, "Meta")
            .Json("meta")
            .Doc("How to reach the node; null when the backend holds no address data."),
        Member(&CascadingNode::contract_id, "ContractId")
            .Json("contract_id")
            .Doc("Id of the connect contract that joined the node to its parent."),
        Member(&CascadingNode::create_at, "CreateAt")
            .Json("create_at")
            .Doc("When the node record was made.", record::TextForm::kTimeOrEmpty),
        Member(&CascadingNode::communicate_at, "CommunicateAt")
            .Json("communicate_at")
            .Doc("When the node last communicated.", record::TextForm::kTimeOrEmpty),
        Member(&CascadingNode::online_status, "OnlineStatus")
            .Json("online_status")
            .Doc("Whether the node is online."),
    };
  }
};

// One contract in full.
struct NodeContract {
  static constexpr std::string_view kDescription = "One contract in full.";

  std::string id;
  std::string source_node_id;
  std::string target_node_id;
  // Null and not [] when there are no audit nodes. The key is auditNode_ids, while
  // CreateTrustContractRequest reads audit_node_ids, so a client cannot copy the key from one
  // record to the other.
  List<std::string> audit_node_ids;
  // Address data is carried for the target only; the source side is known by source_node_id and
  // has to be read as a node when its address is needed.
  std::optional<CascadingNodeMeta> target_node_meta;
  // Both numbers start at 0, and 0 is a listed value for each: an unfilled record reads as a
  // ConnectToParentNode contract in state CREATED. The code that fills the record has to set both,
  // since no value stands for unset.
  std::int64_t contract_type = 0;
  std::int64_t contract_status = 0;
  std::string apply_message;
  std::string accept_message;
  std::string reject_message;
  // This and the next three fields hold times as text, and each may be empty when there is no time
  // for that step. An empty approved_at is thus a normal value and not a failed conversion.
  std::string create_at;
  std::string approved_at;
  std::string confirm_at;
  std::string finist_at;
  // Bytes and not std::string, for this key and the next, so the raw key is written as base64 and
  // a missing one as null. ConfirmConnectContractRequest::public_key is the opposite case: a
  // string whose content is base64 text already.
  Bytes accept_public_key;
  Bytes target_public_key;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&NodeContract::id, "Id").Json("id").Doc("Contract id."),
        Member(&NodeContract::source_node_id, "SourceNodeId")
            .Json("source_node_id")
            .Doc("Id of the node that applied."),
        Member(&NodeContract::target_node_id, "TargetNodeId")
            .Json("target_node_id")
            .Doc("Id of the node applied to."),
        Member(&NodeContract::audit_node_ids, "AuditNodeIds")
            .Json("auditNode_ids")
            .Doc("Ids of the audit nodes of a trust contract; null when there are none."),
        Member(&NodeContract::target_node_meta, "TargetNodeMeta")
            .Json("target_node_meta")
            .Doc("How to reach the target node; null when the backend holds no address data."),
        Member(&NodeContract::contract_type, "ContractType")
            .Json("contract_type", {.values = &kContractType})
            .Doc("Kind of contract."),
        Member(&NodeContract::contract_status, "ContractStatus")
            .Json("contract_status", {.values = &kContractStatus})
            .Doc("State of the contract."),
        Member(&NodeContract::apply_message, "ApplyMessage")
            .Json("apply_message")
            .Doc("Text given with the application."),
        Member(&NodeContract::accept_message, "AcceptMessage")
            .Json("accept_message")
            .Doc("Text given with the acceptance."),
        Member(&NodeContract::reject_message, "RejectMessage")
            .Json("reject_message")
            .Doc("Text given with the rejection."),
        Member(&NodeContract::create_at, "CreateAt")
            .Json("create_at")
            .Doc("When the contract was made.", record::TextForm::kTimeOrEmpty),
        Member(&NodeContract::approved_at, "ApprovedAt")
            .Json("approved_at")
            .Doc("When it was approved.", record::TextForm::kTimeOrEmpty),
        Member(&NodeContract::confirm_at, "ConfirmAt")
            .Json("confirm_at")
            .Doc("When it was confirmed.", record::TextForm::kTimeOrEmpty),
        Member(&NodeContract::finist_at, "FinistAt")
            .Json("finist_at")
            .Doc("When it was finished (the key is spelt finist_at).",
                 record::TextForm::kTimeOrEmpty),
        Member(&NodeContract::accept_public_key, "AcceptPublicKey")
            .Json("accept_public_key")
            .Doc("Public key handed over on acceptance, in base64; null when there is none."),
        Member(&NodeContract::target_public_key, "TargetPublicKey")
            .Json("target_public_key")
            .Doc("Public key of the target node, in base64; null when there is none."),
    };
  }
};

// The short form of a contract shown beside a node in the node views.
struct ContractInfo {
  static constexpr std::string_view kDescription =
      "The short form of the contract that joins a node to its parent, shown beside the node.";

  std::string id;
  // The field is called status but the key is contract_status, as in NodeContract and the other
  // row records, so a client finds the state under one key wherever a contract is shown.
  std::int64_t status = 0;
  std::string apply_message;
  std::string accept_message;
  // The other create_at fields in this header are declared kTimeOrEmpty, but this one is kTime,
  // which promises a time in every answer. When the backend sent none, the code that fills the row
  // has to write the Unix epoch, the start of 1970 in UTC; leaving the default empty string would
  // break that promise to clients.
  std::string create_at;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&ContractInfo::id, "Id").Json("id").Doc("Contract id."),
        Member(&ContractInfo::status, "Status")
            .Json("contract_status", {.values = &kContractStatus})
            .Doc("State of the contract."),
        Member(&ContractInfo::apply_message, "ApplyMessage")
            .Json("apply_message")
            .Doc("Text given with the application."),
        Member(&ContractInfo::accept_message, "AcceptMessage")
            .Json("accept_message")
            .Doc("Text given with the acceptance."),
        Member(&ContractInfo::create_at, "CreateAt")
            .Json("create_at")
            .Doc("When the contract was made; the Unix epoch when the backend sent no time.",
                 record::TextForm::kTime),
    };
  }
};

// One row of the node views: a node with the contract that joins it.
struct CascadingInfo {
  static constexpr std::string_view kDescription =
      "One row of the node views: a node with the contract that joins it.";

  CascadingNode node;
  // Held by value, so a row needs a contract and cannot show null for one. The pair has to satisfy
  // contract.id == node.contract_id: a node with contract_id c7 stands beside the contract whose
  // id is c7.
  ContractInfo contract;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&CascadingInfo::node, "Node").Json("node").Doc("The node."),
        Member(&CascadingInfo::contract, "Contract")
            .Json("contract")
            .Doc("The contract whose id is the node's contract_id."),
    };
  }
};

// One row of the list of unconfirmed connect contracts.
struct ConnectContractInfo {
  static constexpr std::string_view kDescription =
      "One row of the view of unconfirmed connect contracts.";

  std::string id;
  std::int64_t status = 0;
  std::string source_node_id;
  // Realm and name are not part of NodeContract, which knows the source by its id alone. They come
  // from the source node's own record, and this is the kind of join that can leave count below the
  // page size in ContractViewPage.
  std::string source_node_realm;
  std::string source_node_name;
  std::string create_at;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&ConnectContractInfo::id, "Id").Json("id").Doc("Contract id."),
        Member(&ConnectContractInfo::status, "Status")
            .Json("contract_status", {.values = &kContractStatus})
            .Doc("State of the contract."),
        Member(&ConnectContractInfo::source_node_id, "SourceNodeId")
            .Json("source_node_id")
            .Doc("Id of the applying node."),
        Member(&ConnectContractInfo::source_node_realm, "SourceNodeRealm")
            .Json("source_node_realm")
            .Doc("Realm of the applying node."),
        Member(&ConnectContractInfo::source_node_name, "SourceNodeName")
            .Json("source_node_name")
            .Doc("Display name of the applying node."),
        Member(&ConnectContractInfo::create_at, "CreateAt")
            .Json("create_at")
            .Doc("When the contract was made.", record::TextForm::kTimeOrEmpty),
    };
  }
};

// One row of the trust contract lists.
struct TrustContractInfo {
  static constexpr std::string_view kDescription = "One row of the trust contract views.";

  std::string id;
  std::int64_t status = 0;
  std::string source_node_id;
  // Realms describe nodes and not contracts, so a row draws on two node records, one for
  // source_node_id and one for the target, besides the contract itself.
  std::string source_node_realm;
  // Written under the key target_node_id. The field's spelling differs from the key, so a search
  // for the key alone does not find the code that assigns it.
  std::string target_nod_id;
  std::string target_node_realm;
  std::string apply_message;
  // The row carries the application and acceptance texts but has no reject_message; for that a
  // client reads the full NodeContract by id.
  std::string accept_message;
  std::string create_at;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&TrustContractInfo::id, "Id").Json("id").Doc("Contract id."),
        Member(&TrustContractInfo::status, "Status")
            .Json("contract_status", {.values = &kContractStatus})
            .Doc("State of the contract."),
        Member(&TrustContractInfo::source_node_id, "SourceNodeId")
            .Json("source_node_id")
            .Doc("Id of the source node."),
        Member(&TrustContractInfo::source_node_realm, "SourceNodeRealm")
            .Json("source_node_realm")
            .Doc("Realm of the source node."),
        Member(&TrustContractInfo::target_nod_id, "TargetNodId")
            .Json("target_node_id")
            .Doc("Id of the target node."),
        Member(&TrustContractInfo::target_node_realm, "TargetNodeRealm")
            .Json("target_node_realm")
            .Doc("Realm of the target node."),
        Member(&TrustContractInfo::apply_message, "ApplyMessage")
            .Json("apply_message")
            .Doc("Text given with the application."),
        Member(&TrustContractInfo::accept_message, "AcceptMessage")
            .Json("accept_message")
            .Doc("Text given with the acceptance."),
        Member(&TrustContractInfo::create_at, "CreateAt")
            .Json("create_at")
            .Doc("When the contract was made.", record::TextForm::kTimeOrEmpty),
    };
  }
};

// Paging of the contract query; never written into an answer.
struct PagingConfig {
  static constexpr std::string_view kDescription = "Paging of the contract query.";

  // Counts contracts and not pages: offset 20 with limit 10 asks for the 21st to the 30th match. A
  // client that thinks in pages has to multiply, so page 3 of 10 rows is offset 20.
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&PagingConfig::offset, "Offset").Json("offset").Doc("Number of contracts to skip."),
        Member(&PagingConfig::limit, "Limit")
            .Json("limit")
            .Doc("Largest number of contracts to return."),
    };
  }
};

// Filters of the contract query; never written into an answer. Within one
// list the values are alternatives.
struct ContractFilterOption {
  static constexpr std::string_view kDescription =
      "Filters of the contract query; within one list the values are alternatives.";

  // Holds the numbers of kContractStatusValues and not their names: 1 and 4 together match
  // contracts that are PENDING or TO_BE_CONFIRMED. The signed 64-bit element type is the same as
  // that of NodeContract::contract_status.
  std::vector<std::int64_t> status_filters;
  std::vector<std::int64_t> type_filters;
  std::vector<std::string> source_node_filters;
  std::vector<std::string> target_node_filters;
  std::vector<std::string> audit_node_filters;
  std::vector<std::string> contract_id_filters;

  // The two number lists name their Enum in the options, so their values are held to the listed
  // ones. The four string lists have no such table: an id that belongs to no node or contract is
  // still a valid filter value as far as this record goes.
  static constexpr auto Fields() {
    return std::tuple{
        Member(&ContractFilterOption::status_filters, "StatusFilters")
            .Json("status_filters", {.values = &kContractStatus})
            .Doc("Contract states to match, any of them."),
        Member(&ContractFilterOption::type_filters, "TypeFilters")
            .Json("type_filters", {.values = &kContractType})
            .Doc("Contract kinds to match, any of them."),
        Member(&ContractFilterOption::source_node_filters, "SourceNodeFilters")
            .Json("source_node_filters")
            .Doc("Source node ids to match, any of them."),
        Member(&ContractFilterOption::target_node_filters, "TargetNodeFilters")
            .Json("target_node_filters")
            .Doc("Target node ids to match, any of them."),
        Member(&ContractFilterOption::audit_node_filters, "AuditNodeFilters")
            .Json("audit_node_filters")
            .Doc("Audit node ids to match, any of them."),
        Member(&ContractFilterOption::contract_id_filters, "ContractIdFilters")
            .Json("contract_id_filters")
            .Doc("Contract ids to match, any of them."),
    };
  }
};

}  // namespace qel::app::types
