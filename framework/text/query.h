// Reading of URL-encoded texts, the query string of a request and a form
// body: pairs split at '&' and '=', keys and values decoded from percent
// escapes with '+' as a blank.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel::text {

// Calls f(raw_key, raw_value) for each pair of `encoded` in order, both still
// encoded, until it returns false; a pair without '=' has an empty value,
// empty pairs are skipped.
template <class F>
void ForEachQueryPair(std::string_view encoded, F&& f) {
  while (!encoded.empty()) {
    const std::size_t amp = encoded.find('&');
    const std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (!f(pair.substr(0, eq),
           eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1))) {
      return;
    }
  }
}

// One key or value decoded; nothing when a percent escape is malformed.
std::optional<std::string> DecodeQueryPart(std::string_view part);

// The decoded value of the first pair whose key decodes to `name` and whose
// value decodes; nothing when there is none.
std::optional<std::string> QueryValue(std::string_view encoded, std::string_view name);

}  // namespace qel::text
