// The HTTP message types the server, its units and its handlers share, the
// plain-text answers the server gives of its own (refusals, errors), and the
// reading of header lists.
// Plain values; nothing here is shared between threads.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::rest {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// A plain-text answer, as the server's own refusals and errors are.
HttpResponse Plain(http::status status, unsigned version, std::string body);

// The `code` of an envelope answer; absent for an answer that is no
// envelope (plain text, files, the API document). Allocates nothing.
std::optional<int64_t> EnvelopeCode(const HttpResponse& response);
// `s` without the spaces and tabs around it.
std::string_view TrimOws(std::string_view s);

// Takes the next element of a comma-separated header list off `rest`,
// without the spaces around it; false once the list is used up. Empty
// elements are skipped.
bool NextListItem(std::string_view& rest, std::string_view& item);

// Adds `token` to the answer's Vary unless it is there already (or Vary is
// "*").
void AddVary(HttpResponse& res, std::string_view token);

}  // namespace qel::rest
