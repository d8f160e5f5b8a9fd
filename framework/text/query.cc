/*
 * Looks up one name among still-encoded pairs and decodes single parts; splitting comes before
 * decoding, so an escaped '&' or '=' stays inside its key or value.
 */
#include "framework/text/query.h"

#include <boost/url/pct_string_view.hpp>

namespace qel::text {

std::optional<std::string> DecodeQueryPart(std::string_view part) {
  // Nothing escaped: the text is its own decoding.
  if (part.find_first_of("%+") == std::string_view::npos) return std::string(part);
  auto pct = boost::urls::make_pct_string_view(part);
  if (!pct) return std::nullopt;
  return pct->decode(boost::urls::encoding_opts(/*space_as_plus=*/true));
}

std::optional<std::string> QueryValue(std::string_view encoded, std::string_view name) {
  std::optional<std::string> found;
  ForEachQueryPair(encoded, [&](std::string_view raw_key, std::string_view raw_value) {
    if (raw_key.find_first_of("%+") == std::string_view::npos) {
      if (raw_key != name) return true;
    } else if (std::optional<std::string> key = DecodeQueryPart(raw_key); !key || *key != name) {
      return true;
    }
    found = DecodeQueryPart(raw_value);
    // True moves on to the next pair: in "nodeIds=%zz&nodeIds=b" the first value fails to decode,
    // so "b" is found.
    return !found;
  });
  return found;
}

}  // namespace qel::text
