// The query-string binding of GET /v1/contracts. The framework binding reads
// a key as one whole name, so it cannot fill the paging and filter records
// from dotted keys ("paging_config.offset", "filter_option.status_filters");
// this binding does, with repeated keys for several values and keys matched
// without regard to letter case when no key matches exactly.
//
// A pure function of its input; safe from any thread.
#pragma once

#include <string_view>

#include "cmd/qel-bff-api/internal/types/contract.h"
#include "framework/errors/error.h"

namespace qel::app::handler::v1 {

// Fills `req` from the query of `target`, the request target as received
// (path and query, or an absolute URI). Keys that match no field are ignored;
// absent keys leave their fields as they are. Offset and limit take their
// first value and fail the binding when it is not a decimal integer; a status
// or type filter value that is not one becomes 0. On failure `req` may be
// partly filled.
errors::Error ParseQueryParams(std::string_view target, types::QueryContractsRequest& req);

}  // namespace qel::app::handler::v1
