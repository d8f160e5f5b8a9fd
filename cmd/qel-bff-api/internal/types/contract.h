// Request records of the contract routes (connect-to-parent and trust
// contracts, the contract query and the /v2 contract views), the answer of
// GET /v1/contracts/:contract_id and the answers of the /v2 contract views.
//
// Plain values owned by one request; not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/qel-bff-api/internal/types/types.h"

namespace qel::app::types {

struct GetContractResponse {
  std::optional<NodeContract> contract;

  static constexpr auto Fields() {
    return std::tuple{Member(&GetContractResponse::contract, "Contract").Json("contract")};
  }
};

// An answer without fields, written {}.
template <class Tag>
struct EmptyResponse {
  static constexpr auto Fields() { return std::tuple{}; }
};

// The framework binding fills nothing here from the dotted query keys; the
// route's own query-string binding does.
struct QueryContractsRequest {
  PagingConfig paging_config;
  ContractFilterOption filter_option;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&QueryContractsRequest::paging_config, "PagingConfig")
            .Form("paging_config", kOptional),
        Member(&QueryContractsRequest::filter_option, "FilterOption")
            .Form("filter_option", kOptional),
    };
  }
};

struct QueryContractsResponse {
  std::int64_t count = 0;
  std::int64_t total = 0;
  List<NodeContract> contracts;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&QueryContractsResponse::count, "Count").Json("count"),
        Member(&QueryContractsResponse::total, "Total").Json("total"),
        Member(&QueryContractsResponse::contracts, "Contracts").Json("contracts"),
    };
  }
};

// Connect-to-parent contracts. Accept, confirm and reject take the contract
// id from the path and again from the body; the body's value, bound last, is
// the one that counts, and it must be there.
struct CreateConnectContractRequest {
  CascadingNodeMeta source_meta;
  CascadingNodeMeta target_meta;
  std::string apply_message;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&CreateConnectContractRequest::source_meta, "SourceMeta").Json("source_meta"),
        Member(&CreateConnectContractRequest::target_meta, "TargetMeta").Json("target_meta"),
        Member(&CreateConnectContractRequest::apply_message, "ApplyMessage")
            .Json("apply_message", kOptional),
    };
  }
};

struct CreateConnectContractResponse {
  std::string contract_id;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&CreateConnectContractResponse::contract_id, "ContractId").Json("contract_id")};
  }
};

struct GetContractRequest {
  std::string contract_id;

  static constexpr auto Fields() {
    return std::tuple{Member(&GetContractRequest::contract_id, "ContractId").Path("contract_id")};
  }
};

struct AcceptConnectContractRequest {
  std::string contract_id;
  std::string accept_message;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&AcceptConnectContractRequest::contract_id, "ContractId")
            .Path("contract_id")
            .Json("contract_id"),
        Member(&AcceptConnectContractRequest::accept_message, "AcceptMessage")
            .Json("accept_message", kOptional),
    };
  }
};

// The key as the backend sent it; written null when it sent none.
struct AcceptConnectContractResponse {
  Bytes public_key;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&AcceptConnectContractResponse::public_key, "PublicKey").Json("public_key")};
  }
};

struct ConfirmConnectContractRequest {
  std::string contract_id;
  // Standard base64 text of the key, decoded by the route's logic.
  std::string public_key;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&ConfirmConnectContractRequest::contract_id, "ContractId")
            .Path("contract_id")
            .Json("contract_id"),
        Member(&ConfirmConnectContractRequest::public_key, "PublicKey").Json("public_key"),
    };
  }
};

struct RejectConnectContractRequest {
  std::string contract_id;
  std::string reject_message;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&RejectConnectContractRequest::contract_id, "ContractId")
            .Path("contract_id")
            .Json("contract_id"),
        Member(&RejectConnectContractRequest::reject_message, "RejectMessage")
            .Json("reject_message", kOptional),
    };
  }
};

using ConfirmConnectContractResponse = EmptyResponse<struct ConfirmConnectContractTag>;
using RejectConnectContractResponse = EmptyResponse<struct RejectConnectContractTag>;

// Trust contracts: the contract id travels in the body only.
struct CreateTrustContractRequest {
  std::string node_id;
  std::vector<std::string> audit_node_ids;
  std::string apply_message;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&CreateTrustContractRequest::node_id, "NodeId").Json("node_id"),
        Member(&CreateTrustContractRequest::audit_node_ids, "AuditNodeIds")
            .Json("audit_node_ids", kOptional),
        Member(&CreateTrustContractRequest::apply_message, "ApplyMessage").Json("apply_message"),
    };
  }
};

struct CreateTrustContractResponse {
  std::string contract_id;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&CreateTrustContractResponse::contract_id, "ContractId").Json("contract_id")};
  }
};

struct AcceptTrustContractRequest {
  std::string contract_id;
  std::string accept_message;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&AcceptTrustContractRequest::contract_id, "ContractId").Json("contract_id"),
        Member(&AcceptTrustContractRequest::accept_message, "AcceptMessage")
            .Json("accept_message", kOptional),
    };
  }
};

struct RejectTrustContractRequest {
  std::string contract_id;
  std::string reject_message;

  static constexpr auto Fields() {
    return std::tuple{
        Member(&RejectTrustContractRequest::contract_id, "ContractId").Json("contract_id"),
        Member(&RejectTrustContractRequest::reject_message, "RejectMessage")
            .Json("reject_message", kOptional),
    };
  }
};

// The direct removal and the three steps of the removal workflow.
template <class Tag>
struct ContractIdRequest {
  std::string contract_id;

  static constexpr auto Fields() {
    return std::tuple{Member(&ContractIdRequest::contract_id, "ContractId").Json("contract_id")};
  }
};
using RemoveTrustContractRequest = ContractIdRequest<struct RemoveTrustContractTag>;
using PreRemoveTrustContractRequest = ContractIdRequest<struct PreRemoveTrustContractTag>;
using ConfirmRemoveTrustContractRequest = ContractIdRequest<struct ConfirmRemoveTrustContractTag>;
using RejectRemoveTrustContractRequest = ContractIdRequest<struct RejectRemoveTrustContractTag>;

using AcceptTrustContractResponse = EmptyResponse<struct AcceptTrustContractTag>;
using RejectTrustContractResponse = EmptyResponse<struct RejectTrustContractTag>;
using RemoveTrustContractResponse = EmptyResponse<struct RemoveTrustContractTag>;
using PreRemoveTrustContractResponse = EmptyResponse<struct PreRemoveTrustContractTag>;
using ConfirmRemoveTrustContractResponse = EmptyResponse<struct ConfirmRemoveTrustContractTag>;
using RejectRemoveTrustContractResponse = EmptyResponse<struct RejectRemoveTrustContractTag>;

// The /v2 contract views page with required query keys.
template <class Tag>
struct PageRequest {
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  static constexpr auto Fields() {
    return std::tuple{Member(&PageRequest::offset, "Offset").Form("offset"),
                      Member(&PageRequest::limit, "Limit").Form("limit")};
  }
};
using ListUnConfirmedConnectContractRequest = PageRequest<struct ListUnConfirmedConnectContractTag>;
using ListConfirmedTrustContractAsAuditNodeRequest =
    PageRequest<struct ListConfirmedTrustContractAsAuditNodeTag>;
using ListUnConfirmedTrustContractAsAuditNodeRequest =
    PageRequest<struct ListUnConfirmedTrustContractAsAuditNodeTag>;
using ListTrustContractAsSourceNodeRequest = PageRequest<struct ListTrustContractAsSourceNodeTag>;
using ListTrustContractAsTargetNodeRequest = PageRequest<struct ListTrustContractAsTargetNodeTag>;

// One answer of a /v2 contract view: `total` counts every contract matching
// the view's filter, `count` the rows of this answer, which may be fewer than
// the page when a row's node could not be joined.
template <class Row>
struct ContractViewPage {
  std::int64_t count = 0;
  std::int64_t total = 0;
  std::vector<Row> infos;

  static constexpr auto Fields() {
    return std::tuple{Member(&ContractViewPage::count, "Count").Json("count"),
                      Member(&ContractViewPage::total, "Total").Json("total"),
                      Member(&ContractViewPage::infos, "Infos").Json("infos")};
  }
};
using ListUnConfirmedConnectContractResponse = ContractViewPage<ConnectContractInfo>;
using ListConfirmedTrustContractAsAuditNodeResponse = ContractViewPage<TrustContractInfo>;
using ListUnConfirmedTrustContractAsAuditNodeResponse = ContractViewPage<TrustContractInfo>;
using ListTrustContractAsSourceNodeResponse = ContractViewPage<TrustContractInfo>;
using ListTrustContractAsTargetNodeResponse = ContractViewPage<TrustContractInfo>;

}  // namespace qel::app::types
