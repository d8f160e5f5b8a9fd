/*
 * Binds the query string of a request target to the contract query's paging and filter fields.
 * ParseQueryParams splits the target, decodes the query into form pairs and hands them to one
 * helper per field kind. Each helper gets its values from ValuesOf, which settles on one spelling
 * of the key. A helper that finds no value leaves its field untouched, so defaults already in the
 * request survive.
 */
#include "cmd/qel-bff-api/internal/handler/v1/query_params.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/record/bind.h"
#include "framework/text/ascii.h"
#include "framework/text/quote.h"

namespace qel::app::handler::v1 {
namespace {

constexpr std::string_view kOffset = "paging_config.offset";
constexpr std::string_view kLimit = "paging_config.limit";
constexpr std::string_view kStatusFilters = "filter_option.status_filters";
constexpr std::string_view kTypeFilters = "filter_option.type_filters";
constexpr std::string_view kSourceNodeFilters = "filter_option.source_node_filters";
constexpr std::string_view kTargetNodeFilters = "filter_option.target_node_filters";
constexpr std::string_view kAuditNodeFilters = "filter_option.audit_node_filters";
constexpr std::string_view kContractIdFilters = "filter_option.contract_id_filters";

// The values of the key `name` in query order. The key is matched exactly or,
// when no key is, without regard to case; of several keys that differ only
// in case, the first one in the query counts.
std::vector<std::string> ValuesOf(const record::FormValues& form, std::string_view name) {
  // Views either `name` or a key inside `form`, so `form` must stay unchanged while it is in use.
  std::string_view key;
  for (const auto& [k, v] : form) {
    // An exact match ends the scan and replaces a looser match noted earlier.
    if (k == name) {
      key = name;
      break;
    }
    if (key.empty() && text::EqualFold(k, name)) key = k;
  }
  std::vector<std::string> out;
  if (key.empty()) return out;
  // The second pass compares exactly, so the values of other spellings are dropped, not merged.
  for (const auto& [k, v] : form) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// Later values are not even parsed: offset=5&offset=x gives 5.
errors::Error ParseFirst(const record::FormValues& form, std::string_view name, std::int64_t& out) {
  std::vector<std::string> values = ValuesOf(form, name);
  if (values.empty()) return {};
  if (!text::ParseDecimal(values.front(), out)) {
    return errors::Error::New(
        fmt::format("{}: {} is not a decimal integer", name, text::Quote(values.front())));
  }
  return {};
}

// Each value as a number; one that does not parse counts as 0.
void ParseEach(const record::FormValues& form, std::string_view name,
               std::vector<std::int64_t>& out) {
  std::vector<std::string> values = ValuesOf(form, name);
  if (values.empty()) return;
  // Sent values replace the list instead of extending it; 1, x, 3 become 1, 0, 3.
  out.clear();
  out.reserve(values.size());
  for (const std::string& v : values) {
    std::int64_t n = 0;
    // Sets zero again so that the result does not depend on what a failed parse leaves in `n`.
    if (!text::ParseDecimal(v, n)) n = 0;
    out.push_back(n);
  }
}

void TakeEach(const record::FormValues& form, std::string_view name,
              std::vector<std::string>& out) {
  std::vector<std::string> values = ValuesOf(form, name);
  if (!values.empty()) out = std::move(values);
}

}  // namespace

errors::Error ParseQueryParams(std::string_view target, types::QueryContractsRequest& req) {
  auto uri = boost::urls::parse_uri_reference(target);
  if (!uri) {
    return errors::Error::New(
        fmt::format("parse {}: {}", text::Quote(target), uri.error().message()));
  }
  record::FormValues form;
  if (uri->has_query()) {
    // The query stays percent-encoded here because ParseForm decodes it; an encoded ampersand must
    // not split a value.
    const auto query = uri->encoded_query();
    if (errors::Error err = record::ParseForm(std::string_view(query.data(), query.size()), form)) {
      return err;
    }
  }
  if (form.empty()) return {};
  // The two fields that can fail come first, so an error leaves the filters untouched, though a
  // bad limit leaves the new offset in place.
  if (errors::Error err = ParseFirst(form, kOffset, req.paging_config.offset)) return err;
  if (errors::Error err = ParseFirst(form, kLimit, req.paging_config.limit)) return err;
  ParseEach(form, kStatusFilters, req.filter_option.status_filters);
  ParseEach(form, kTypeFilters, req.filter_option.type_filters);
  TakeEach(form, kSourceNodeFilters, req.filter_option.source_node_filters);
  TakeEach(form, kTargetNodeFilters, req.filter_option.target_node_filters);
  TakeEach(form, kAuditNodeFilters, req.filter_option.audit_node_filters);
  TakeEach(form, kContractIdFilters, req.filter_option.contract_id_filters);
  return {};
}

}  // namespace qel::app::handler::v1
