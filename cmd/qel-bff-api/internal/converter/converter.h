// Converters between the backend's messages and the API records: nodes,
// contracts, the children page, the single contract answer, and the contract
// query with its filter. Times become RFC 3339 text in the host's local zone.
// A node, a contract's short form, the current node's answer and the children
// page are views (record/view.h): answers are written straight from the
// messages, and the converters of those records make them from the same
// readers.
//
// Pure functions without state; safe from any number of threads.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <optional>
#include <string>

#include "api/tovra/svc/cascading/cascading.pb.h"
#include "cmd/qel-bff-api/internal/types/contract.h"
#include "cmd/qel-bff-api/internal/types/node.h"
#include "cmd/qel-bff-api/internal/types/types.h"
#include "framework/record/view.h"

namespace qel::app::converter {

namespace pb = ::tovra::qel::cascading;

// The sub-message `m` when present, else nullptr: absent stays absent.
template <class M>
const M* Present(bool has, const M& m) {
  return has ? &m : nullptr;
}

// RFC 3339 text of `t` in local time, whole seconds; "" when `t` is absent.
std::string ProtoTime2LocalTimeString(const google::protobuf::Timestamp* t);

inline constexpr auto kNodeMetaView =
    record::ViewOf<types::CascadingNodeMeta, pb::CascadingNodeMeta>(
        record::Read(
            &types::CascadingNodeMeta::address,
            [](const pb::CascadingNodeMeta& m) -> const std::string& { return m.address(); }),
        record::Read(&types::CascadingNodeMeta::name,
                     [](const pb::CascadingNodeMeta& m) -> const std::string& { return m.name(); }),
        record::Read(&types::CascadingNodeMeta::port,
                     [](const pb::CascadingNodeMeta& m) -> const std::string& { return m.port(); }),
        record::Read(
            &types::CascadingNodeMeta::realm,
            [](const pb::CascadingNodeMeta& m) -> const std::string& { return m.realm(); }));

// A node; absent times are written "".
inline constexpr auto kNodeView = record::ViewOf<types::CascadingNode, pb::CascadingNode>(
    record::Read(&types::CascadingNode::id,
                 [](const pb::CascadingNode& n) -> const std::string& { return n.id(); }),
    record::Read(&types::CascadingNode::is_current,
                 [](const pb::CascadingNode& n) { return n.is_current(); }),
    record::Read(&types::CascadingNode::is_root,
                 [](const pb::CascadingNode& n) { return n.is_root(); }),
    record::Read(&types::CascadingNode::level,
                 [](const pb::CascadingNode& n) { return n.level(); }),
    record::Read(
        &types::CascadingNode::parent_node_id,
        [](const pb::CascadingNode& n) -> const std::string& { return n.parent_node_id(); }),
    record::Read(&types::CascadingNode::meta,
                 [](const pb::CascadingNode& n) {
                   return record::From<kNodeMetaView>{Present(n.has_meta(), n.meta())};
                 }),
    record::Read(&types::CascadingNode::contract_id,
                 [](const pb::CascadingNode& n) -> const std::string& { return n.contract_id(); }),
    record::Read(&types::CascadingNode::create_at,
                 [](const pb::CascadingNode& n) {
                   return ProtoTime2LocalTimeString(Present(n.has_create_at(), n.create_at()));
                 }),
    record::Read(&types::CascadingNode::communicate_at,
                 [](const pb::CascadingNode& n) {
                   return ProtoTime2LocalTimeString(
                       Present(n.has_communicate_at(), n.communicate_at()));
                 }),
    record::Read(&types::CascadingNode::online_status,
                 [](const pb::CascadingNode& n) { return n.online_status(); }));

// The short form of a contract; an absent creation time reads as the epoch
// in local time.
inline constexpr auto kContractInfoView = record::ViewOf<types::ContractInfo, pb::NodeContract>(
    record::Read(&types::ContractInfo::id,
                 [](const pb::NodeContract& c) -> const std::string& { return c.id(); }),
    record::Read(
        &types::ContractInfo::status,
        [](const pb::NodeContract& c) { return static_cast<std::int64_t>(c.contract_status()); }),
    record::Read(&types::ContractInfo::apply_message,
                 [](const pb::NodeContract& c) -> const std::string& { return c.apply_message(); }),
    record::Read(
        &types::ContractInfo::accept_message,
        [](const pb::NodeContract& c) -> const std::string& { return c.accept_message(); }),
    record::Read(&types::ContractInfo::create_at, [](const pb::NodeContract& c) {
      return ProtoTime2LocalTimeString(&c.create_at());
    }));

inline constexpr auto kGetCurrentNodeView =
    record::ViewOf<types::GetCurrentNodeResponse, pb::GetCurrentNodeResponse>(
        record::Read(
            &types::GetCurrentNodeResponse::node_id,
            [](const pb::GetCurrentNodeResponse& r) -> const std::string& { return r.node_id(); }),
        record::Read(
            &types::GetCurrentNodeResponse::node_detail, [](const pb::GetCurrentNodeResponse& r) {
              return record::From<kNodeView>{Present(r.has_node_detail(), r.node_detail())};
            }));

// One page of children: no ids is written null, the details always as an
// object.
inline constexpr auto kChildrenNodesView =
    record::ViewOf<types::GetCurrentNodeChildrenNodesResponse,
                   pb::GetCurrentNodeChildrenNodesResponse>(
        record::Read(&types::GetCurrentNodeChildrenNodesResponse::count,
                     [](const pb::GetCurrentNodeChildrenNodesResponse& r) { return r.count(); }),
        record::Read(&types::GetCurrentNodeChildrenNodesResponse::total,
                     [](const pb::GetCurrentNodeChildrenNodesResponse& r) { return r.total(); }),
        record::Read(&types::GetCurrentNodeChildrenNodesResponse::child_node_ids,
                     [](const pb::GetCurrentNodeChildrenNodesResponse& r) {
                       return record::ListOf<std::string_view>(r.children_node_ids(), true);
                     }),
        record::Read(&types::GetCurrentNodeChildrenNodesResponse::node_details,
                     [](const pb::GetCurrentNodeChildrenNodesResponse& r) {
                       return record::MapOf<record::From<kNodeView>>(r.node_details());
                     }));

std::optional<types::CascadingNode> ProtoCascadingNode2Api(const pb::CascadingNode* node);
types::CascadingNode ProtoCascadingNode2Api(const pb::CascadingNode& node);

std::optional<types::NodeContract> ProtoContract2Api(const pb::NodeContract* contract);
types::NodeContract ProtoContract2Api(const pb::NodeContract& contract);

// The short form; an absent creation time reads as the epoch in local time.
std::optional<types::ContractInfo> ProtoCascadingContract2Api(const pb::NodeContract* contract);

std::optional<types::GetContractResponse> ProtoGetContractResponse2Api(
    const pb::GetContractResponse* resp);

std::optional<types::GetCurrentNodeChildrenNodesResponse>
ProtoGetCurrentNodeChildrenNodesResponse2Api(const pb::GetCurrentNodeChildrenNodesResponse* resp);

// Status and type codes keep their low 32 bits as enum values.
std::optional<pb::ContractFilterOption> ApiContractFilterOption2Proto(
    const types::ContractFilterOption* filter);

// Always carries a paging config and a filter option.
std::optional<pb::QueryContractsRequest> ApiQueryContractsRequest2Ptoto(
    const types::QueryContractsRequest* req);

}  // namespace qel::app::converter
