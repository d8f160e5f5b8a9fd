/*
 * Builds and edits HTTP answers and reads comma-separated header values. AddVary walks the present
 * field with NextListItem, which trims elements through TrimOws; both hand out views into the
 * caller's text, which must outlive them. WriteJson fills the answer through
 * RequestContext::Write, and EnvelopeCode reads a number back from a body without parsing the
 * JSON.
 */
#include "framework/rest/handler.h"

#include <boost/beast/core/string.hpp>
#include <charconv>
#include <string_view>

#include "framework/logx/logx.h"

namespace qel::rest {

HttpResponse Plain(http::status status, unsigned version, std::string body) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool NextListItem(std::string_view& rest, std::string_view& item) {
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    item = TrimOws(rest.substr(0, comma));
    // Without the npos check, npos + 1 would wrap to 0 and the last element would be read again
    // forever. From "a, ,b" the calls yield "a", then "b", then false.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!item.empty()) return true;
  }
  return false;
}

void AddVary(HttpResponse& res, std::string_view token) {
  const std::string_view vary = res[http::field::vary];
  std::string_view rest = vary;
  std::string_view item;
  while (NextListItem(rest, item)) {
    if (item == "*" || boost::beast::iequals(item, token)) return;
  }
  if (vary.empty()) {
    res.set(http::field::vary, token);
    return;
  }
  // Copied first, since `vary` views the field's own storage, which set() replaces.
  std::string joined(vary);
  joined.append(", ").append(token);
  res.set(http::field::vary, joined);
}

std::string RequestContext::PathParam(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  // A parameter that matched empty text looks the same as an absent one.
  return std::string();
}

// Other header fields already on the answer stay.
void RequestContext::Write(http::status status, std::string_view content_type, std::string body) {
  response_.result(status);
  response_.set(http::field::content_type, content_type);
  response_.body() = std::move(body);
}

// Every envelope is a JSON object whose first member is "code" (its record
// declares it first), so the prefix tells an envelope.
std::optional<int64_t> EnvelopeCode(const HttpResponse& response) {
  constexpr std::string_view kPrefix = "{\"code\":";
  const std::string& body = response.body();
  if (body.size() <= kPrefix.size() ||
      std::string_view(body).substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  int64_t code = 0;
  const char* begin = body.data() + kPrefix.size();
  // Stops at the first non-digit: {"code":12,"x":1} gives 12. A quoted value or one beyond int64_t
  // gives none.
  auto [end, ec] = std::from_chars(begin, body.data() + body.size(), code);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return code;
}

void WriteJson(RequestContext& rc, http::status status,
               const errors::Result<std::string>& encoded) {
  if (encoded.error) {
    logx::Logger(rc.ctx()).Errorf("marshal json failed, error: {}", encoded.error.Text());
    rc.Write(http::status::internal_server_error, "text/plain; charset=utf-8",
             encoded.error.Text());
    return;
  }
  rc.Write(status, "application/json; charset=utf-8", encoded.value);
}

}  // namespace qel::rest
