// The HTTP message types the server, its units and its handlers share, and
// the plain-text answers the server gives of its own (refusals, errors).
// Plain values; nothing here is shared between threads.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace qel::rest {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// A plain-text answer, as the server's own refusals and errors are.
HttpResponse Plain(http::status status, unsigned version, std::string body);

// The `code` of an envelope answer; absent for an answer that is no
// envelope (plain text, files, the API document). Allocates nothing.
std::optional<int64_t> EnvelopeCode(const HttpResponse& response);

}  // namespace qel::rest
