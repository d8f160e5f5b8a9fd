/*
 * Gathers what the record binder reads of one request: method, path parameters, raw query, content
 * type, declared length and body.
 */
#include "cmd/qel-bff-api/internal/handler/pattern.h"

#include <charconv>

namespace qel::app::handler {

record::BindInput BindInputOf(const rest::RequestContext& rc,
                              std::vector<record::PathParam>& params) {
  const rest::HttpRequest& req = rc.request();
  // The caller owns `params`, which must outlive the input returned here.
  params.reserve(rc.PathParams().size());
  for (const auto& [name, value] : rc.PathParams()) params.push_back({name, value});
  std::optional<std::uint64_t> length;
  if (auto it = req.find(rest::http::field::content_length); it != req.end()) {
    std::uint64_t n = 0;
    const auto v = it->value();
    // Text that is not a number, or one that overflows, leaves `length` unset like an absent
    // header; "12x" still gives 12.
    if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) length = n;
  }
  auto content_type = req.find(rest::http::field::content_type);
  return record::BindInput{
      .method = std::string_view(req.method_string()),
      .path_params = params,
      .query = rc.RawQuery(),
      .content_type =
          content_type == req.end() ? std::string_view() : std::string_view(content_type->value()),
      .content_length = length,
      .body = req.body(),
  };
}

}  // namespace qel::app::handler
