// Converters between the backend's messages and the API records: nodes,
// contracts, the children page, the single contract answer, and the contract
// query with its filter. Times become RFC 3339 text in the host's local zone.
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

namespace qel::app::converter {

namespace pb = ::tovra::qel::cascading;

// The sub-message `m` when present, else nullptr: absent stays absent.
template <class M>
const M* Present(bool has, const M& m) {
  return has ? &m : nullptr;
}

// RFC 3339 text of `t` in local time, whole seconds; "" when `t` is absent.
std::string ProtoTime2LocalTimeString(const google::protobuf::Timestamp* t);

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
