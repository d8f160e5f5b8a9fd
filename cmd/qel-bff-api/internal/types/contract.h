// Contract records that the shared converters produce or read: the answer of
// GET /v1/contracts/:contract_id and the request of the contract query.
//
// Plain values owned by one request; not shared between threads.
#pragma once

#include <optional>
#include <tuple>

#include "cmd/qel-bff-api/internal/types/types.h"

namespace qel::app::types {

struct GetContractResponse {
  std::optional<NodeContract> contract;

  static constexpr auto Fields() {
    return std::tuple{Member(&GetContractResponse::contract, "Contract").Json("contract")};
  }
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

}  // namespace qel::app::types
