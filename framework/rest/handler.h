// What a route's handler works with: the request with its path parameters,
// query and Context, the answer it fills in, and the body of a streaming
// route as it arrives. A Route binds a handler to a method and a path.
//
// A RequestContext belongs to one request: its handler uses it on the
// connection's event loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/context/context.h"
#include "framework/errors/error.h"
#include "framework/rest/http.h"

namespace qel::rest {

// The body of a request as it arrives, for routes that stream theirs
// (RouteOptions::stream_body). Used by the request's handler only.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the next bytes of the body into `out`: how many, 0 once the body
  // has ended. Fails when the client stops sending, the body passes
  // MaxBytes, or the request's deadline has answered it.
  virtual boost::asio::awaitable<errors::Result<size_t>> Read(std::span<char> out) = 0;
};

// One request on its way through a handler: the parsed request, its path
// parameters, its Context, and the answer the handler fills in.
class RequestContext {
 public:
  RequestContext(HttpRequest request, Context ctx, boost::asio::ip::tcp::endpoint remote)
      : request_(std::move(request)), ctx_(std::move(ctx)), remote_(std::move(remote)) {}

  HttpRequest& request() { return request_; }
  const HttpRequest& request() const { return request_; }
  // The target's path, as sent (still percent-encoded).
  std::string_view Path() const { return path_; }
  // The target's query string without "?", as sent; empty when there is none.
  std::string_view RawQuery() const { return query_; }
  // Percent-decoded path parameters in the order of the pattern.
  const std::vector<std::pair<std::string, std::string>>& PathParams() const { return params_; }
  // The value of path parameter `name`, or empty.
  std::string PathParam(std::string_view name) const;
  // Deadline (now + Timeout), trace ids, and cancellation once the client is gone.
  const Context& ctx() const { return ctx_; }
  const boost::asio::ip::tcp::endpoint& remote() const { return remote_; }

  // The body of a streaming route while it arrives; null when the body was
  // read whole (it is then request().body()).
  BodyReader* body_reader() const { return body_reader_; }

  // The answer; status 200 with an empty body unless the handler sets it.
  HttpResponse& response() { return response_; }
  // Sets status, Content-Type and body of the answer.
  void Write(http::status status, std::string_view content_type, std::string body);

 private:
  friend class Pipeline;

  HttpRequest request_;
  Context ctx_;
  boost::asio::ip::tcp::endpoint remote_;
  std::string path_;
  std::string query_;
  std::vector<std::pair<std::string, std::string>> params_;
  BodyReader* body_reader_ = nullptr;
  HttpResponse response_{http::status::ok, 11};
};

// A handler answers one request; it may co_await backend calls.
using Handler = std::function<boost::asio::awaitable<void>(RequestContext&)>;

struct RouteOptions {
  // The body is not read before the handler runs: the handler reads it as it
  // arrives through RequestContext::body_reader(), so a large upload is never
  // held in memory. The Gunzip middleware does not apply to such routes.
  bool stream_body = false;
  // Not part of the API (its document, the console's files): request
  // signatures are not asked of it.
  bool outside_api = false;
  // The answer to a GET is a function of the request and the data behind
  // it: it gets a strong ETag, and 304 for an If-None-Match that holds it.
  bool conditional = false;
};

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  RouteOptions options = {};
};

// Sends an encoded JSON record with `status` and Content-Type
// "application/json; charset=utf-8". When encoding failed, answers 500 with
// the encoder's text as plain text and logs "marshal json failed, error: %w".
void WriteJson(RequestContext& rc, http::status status, const errors::Result<std::string>& encoded);

}  // namespace qel::rest
