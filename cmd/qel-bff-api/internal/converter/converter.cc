/*
 * Turns backend messages into API records and the contract query into a backend request. Nodes,
 * short contracts and children pages are made through the views of the header, while the full
 * contract is filled by hand. The pointer overloads map null to nullopt and pass the rest to the
 * reference overloads, so absence survives from one level to the next.
 */
#include "cmd/qel-bff-api/internal/converter/converter.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "framework/text/local_time.h"
#include "framework/utils/slices/slices.h"

namespace qel::app::converter {
namespace {

// The instant seconds + nanos (nanos carrying into the seconds when outside
// one second) in the local zone, RFC 3339 without fractions. An instant the
// C library cannot express in local time gives "".
std::string LocalTimeString(std::int64_t seconds, std::int32_t nanos) {
  // Division truncates toward zero, so the pair of lines rounds down to the whole second. For 10 s
  // and -1500000000 ns the quotient takes off 1 and the negative remainder another 1, giving 8,
  // the floor of 8.5. For 10 s and 1500000000 ns the result is 11.
  seconds += nanos / 1000000000;
  if (nanos % 1000000000 < 0) --seconds;  // nanos below zero borrow a second
  return text::Rfc3339Local(static_cast<std::time_t>(seconds), text::UtcStyle::kZ);
}

// The flag is needed because a protobuf getter returns a default instance for an absent
// sub-message; the reference alone cannot show absence.
std::optional<types::CascadingNodeMeta> MetaOf(bool has, const pb::CascadingNodeMeta& m) {
  if (!has) return std::nullopt;
  return record::Make<kNodeMetaView>(m);
}

record::Bytes BytesOf(const std::string& b) {
  // The backend cannot tell an empty key from none: both read as absent.
  if (b.empty()) return {};
  return record::Bytes{b};
}

}  // namespace

// Only null gives "" without a conversion. A default Timestamp counts as second 0 and yields the
// epoch in local time, so callers that want "" for an absent time must go through Present.
std::string ProtoTime2LocalTimeString(const google::protobuf::Timestamp* t) {
  if (t == nullptr) return "";
  return LocalTimeString(t->seconds(), t->nanos());
}

types::CascadingNode ProtoCascadingNode2Api(const pb::CascadingNode& n) {
  return record::Make<kNodeView>(n);
}

std::optional<types::CascadingNode> ProtoCascadingNode2Api(const pb::CascadingNode* node) {
  if (node == nullptr) return std::nullopt;
  return ProtoCascadingNode2Api(*node);
}

types::NodeContract ProtoContract2Api(const pb::NodeContract& c) {
  // Designated initializers must follow the order in which the record declares its members, so a
  // new field goes in at its declared place. Absent times become "" here, while the short form of
  // the same contract shows the epoch.
  types::NodeContract out{
      .id = c.id(),
      .source_node_id = c.source_node_id(),
      .target_node_id = c.target_node_id(),
      .audit_node_ids = slices::Into(c.audit_node_ids(), [](const std::string& s) { return s; }),
      .target_node_meta = MetaOf(c.has_target_node_meta(), c.target_node_meta()),
      .contract_type = c.contract_type(),
      .contract_status = c.contract_status(),
      .apply_message = c.apply_message(),
      .accept_message = c.accept_message(),
      .reject_message = c.reject_message(),
      .create_at = ProtoTime2LocalTimeString(Present(c.has_create_at(), c.create_at())),
      .approved_at = ProtoTime2LocalTimeString(Present(c.has_approved_at(), c.approved_at())),
      .confirm_at = ProtoTime2LocalTimeString(Present(c.has_confirm_at(), c.confirm_at())),
      .finist_at = ProtoTime2LocalTimeString(Present(c.has_finish_at(), c.finish_at())),
      .accept_public_key = BytesOf(c.accept_public_key()),
      .target_public_key = BytesOf(c.target_public_key()),
  };
  return out;
}

std::optional<types::NodeContract> ProtoContract2Api(const pb::NodeContract* contract) {
  if (contract == nullptr) return std::nullopt;
  return ProtoContract2Api(*contract);
}

std::optional<types::ContractInfo> ProtoCascadingContract2Api(const pb::NodeContract* c) {
  if (c == nullptr) return std::nullopt;
  return record::Make<kContractInfoView>(*c);
}

std::optional<types::GetContractResponse> ProtoGetContractResponse2Api(
    const pb::GetContractResponse* resp) {
  // Two kinds of absence stay apart: no response gives nullopt, a response without a contract
  // gives a record whose contract is empty.
  if (resp == nullptr) return std::nullopt;
  return types::GetContractResponse{
      .contract = ProtoContract2Api(Present(resp->has_contract(), resp->contract()))};
}

std::optional<types::GetCurrentNodeChildrenNodesResponse>
ProtoGetCurrentNodeChildrenNodesResponse2Api(const pb::GetCurrentNodeChildrenNodesResponse* resp) {
  if (resp == nullptr) return std::nullopt;
  return record::Make<kChildrenNodesView>(*resp);
}

std::optional<pb::ContractFilterOption> ApiContractFilterOption2Proto(
    const types::ContractFilterOption* f) {
  if (f == nullptr) return std::nullopt;
  // Keeping the low 32 bits is the conversion the backend's enums expect.
  const auto low32 = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
  pb::ContractFilterOption out;
  // The result is dereferenced only after the test, so a filter without a list adds nothing to the
  // message. With low32 a code of 4294967297 (2^32 + 1) is sent as 1, and -1 stays -1.
  if (auto statuses = slices::Into(f->status_filters, low32)) {
    out.mutable_status_filters()->Add(statuses->begin(), statuses->end());
  }
  if (auto kinds = slices::Into(f->type_filters, low32)) {
    out.mutable_type_filters()->Add(kinds->begin(), kinds->end());
  }
  out.mutable_source_node_filters()->Add(f->source_node_filters.begin(),
                                         f->source_node_filters.end());
  out.mutable_target_node_filters()->Add(f->target_node_filters.begin(),
                                         f->target_node_filters.end());
  out.mutable_audit_node_filters()->Add(f->audit_node_filters.begin(), f->audit_node_filters.end());
  out.mutable_contract_id_filters()->Add(f->contract_id_filters.begin(),
                                         f->contract_id_filters.end());
  return out;
}

std::optional<pb::QueryContractsRequest> ApiQueryContractsRequest2Ptoto(
    const types::QueryContractsRequest* req) {
  if (req == nullptr) return std::nullopt;
  pb::QueryContractsRequest out;
  // Calling mutable_paging_config marks the sub-message as present even if offset and limit are
  // both 0. The same holds for the filter option below; its converter returns nullopt only for a
  // null pointer, and the address of a member is never null, so the result can be dereferenced
  // unchecked.
  out.mutable_paging_config()->set_offset(req->paging_config.offset);
  out.mutable_paging_config()->set_limit(req->paging_config.limit);
  *out.mutable_filter_option() = *ApiContractFilterOption2Proto(&req->filter_option);
  return out;
}

}  // namespace qel::app::converter
