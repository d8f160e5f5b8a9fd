#include "framework/rest/h2.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <span>
#include <vector>

#include "framework/logx/logx.h"
#include "framework/rest/session.h"

namespace qel::rest::h2 {

namespace asio = boost::asio;
using namespace std::string_view_literals;
using errors::Error;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What one write sends at most; the codec is asked for more once it is out.
constexpr size_t kWriteChunk = 64 * 1024;
// What one read takes at most.
constexpr size_t kReadChunk = 16 * 1024;
// What a stream answered before its request ended may still send, dropped,
// and for how long, before it is reset (as an HTTP/1.1 connection lingers
// after an early answer).
constexpr uint64_t kDropAfterAnswer = 64 * 1024 * 1024;
constexpr std::chrono::seconds kDropTime{1};

std::string_view View(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// Fields of HTTP/1.1 that name the connection rather than the message:
// HTTP/2 has none of them (RFC 9113, 8.2.2).
bool ConnectionSpecific(std::string_view lower) {
  return lower == "connection"sv || lower == "keep-alive"sv || lower == "proxy-connection"sv ||
         lower == "transfer-encoding"sv || lower == "upgrade"sv;
}

}  // namespace

std::optional<bool> StartsPreface(std::string_view bytes) {
  // The method PRI exists for this alone; four bytes tell.
  constexpr std::string_view kStart = "PRI "sv;
  const size_t n = std::min(bytes.size(), kStart.size());
  if (bytes.substr(0, n) != kStart.substr(0, n)) return false;
  if (n < kStart.size()) return std::nullopt;
  return true;
}

Budget::Budget(uint32_t burst, uint32_t per_second)
    : tokens_(burst), burst_(burst), per_second_(per_second) {}

bool Budget::Take(std::chrono::steady_clock::time_point now) {
  if (last_ != std::chrono::steady_clock::time_point{}) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + seconds * per_second_);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// ---------------------------------------------------------------------------
// Codec

Codec::Codec(const Limits& limits, Events& events)
    : limits_(limits),
      events_(events),
      empty_frames_(limits.empty_frame_burst, limits.empty_frames_per_second),
      resets_(limits.reset_burst, limits.resets_per_second) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
  // The window opens as the body is taken, not as it arrives: a streamed
  // body the handler has not read yet holds the client back.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Bounds on what a client makes the codec hold: the answers' HPACK table,
  // the SETTINGS and PING acknowledgements queued while the client does
  // not read, the entries of one SETTINGS frame, the CONTINUATION frames of
  // one head, and the pace of streams reset by the client.
  nghttp2_option_set_max_deflate_dynamic_table_size(option, 4096);
  nghttp2_option_set_max_outbound_ack(option, 1000);
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_option_set_max_continuations(option, 8);
  nghttp2_option_set_stream_reset_rate_limit(option, limits.reset_burst, limits.resets_per_second);
  if (nghttp2_session_server_new2(&session_, callbacks, this, option) != 0) session_ = nullptr;
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (session_ == nullptr) return;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.max_header_bytes},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                            static_cast<int32_t>(limits.connection_window)) != 0) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
}

Codec::~Codec() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool Codec::Receive(const uint8_t* data, size_t size) {
  if (calm_) return false;
  const ssize_t n = nghttp2_session_mem_recv(session_, data, size);
  if (n < 0) {
    // The client broke the protocol in a way the codec does not answer by
    // itself (a bad preface, a flood of frames to acknowledge): a GOAWAY
    // says so before the close.
    nghttp2_session_terminate_session(
        session_, n == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return !calm_;
}

bool Codec::Send(std::string& out, size_t max) {
  while (out.size() < max) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return true;
}

bool Codec::WantsRead() const { return nghttp2_session_want_read(session_) != 0; }
bool Codec::WantsWrite() const { return nghttp2_session_want_write(session_) != 0; }

Stream* Codec::Find(int32_t id) const {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
}

void Codec::Respond(Stream& s, const HttpResponse& response, bool head_only) {
  if (s.closed) return;
  s.answered = true;
  s.response_ = &response;
  s.head_only_ = head_only;
  s.body_sent_ = 0;
  // HTTP/2 field names are lower case; the names go into one string first
  // (nghttp2 copies them at the submit).
  const unsigned code = response.result_int();
  const char status[3] = {static_cast<char>('0' + code / 100 % 10),
                          static_cast<char>('0' + code / 10 % 10),
                          static_cast<char>('0' + code % 10)};
  size_t names = 0;
  for (const auto& field : response.base()) names += field.name_string().size();
  std::string& lower = s.field_names_;
  lower.clear();
  lower.reserve(names);
  std::vector<nghttp2_nv> nva;
  nva.reserve(std::distance(response.base().begin(), response.base().end()) + 1);
  nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
                 const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(status)), 7, 3,
                 NGHTTP2_NV_FLAG_NONE});
  for (const auto& field : response.base()) {
    const std::string_view name = field.name_string();
    const size_t at = lower.size();
    for (char c : name) lower.push_back(boost::beast::detail::ascii_tolower(c));
    const std::string_view low(lower.data() + at, name.size());
    if (ConnectionSpecific(low)) continue;
    const std::string_view value = field.value();
    nva.push_back({reinterpret_cast<uint8_t*>(lower.data() + at),
                   const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                   low.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider body{};
  body.source.ptr = &s;
  body.read_callback = ReadBody;
  const bool with_body = !head_only && !response.body().empty();
  if (nghttp2_submit_response(session_, s.id(), nva.data(), nva.size(),
                              with_body ? &body : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id(), NGHTTP2_INTERNAL_ERROR);
  }
}

void Codec::Refuse(Stream& s, http::status status, std::string body) {
  s.refusal_ = Plain(status, 20, std::move(body));
  s.refusal_.prepare_payload();
  Respond(s, s.refusal_, false);
}

void Codec::Reset(Stream& s, uint32_t code) {
  if (s.closed) return;
  s.answered = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id(), code);
}

void Codec::Consume(Stream& s, size_t n) {
  if (!s.closed) nghttp2_session_consume(session_, s.id(), n);
}

void Codec::GoAway(uint32_t code) {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), code, nullptr, 0);
}

void Codec::Calm() {
  if (calm_) return;
  calm_ = true;
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

int Codec::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* codec = static_cast<Codec*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  const int32_t id = frame->hd.stream_id;
  std::shared_ptr<Stream> s = codec->events_.NewStream(id);
  nghttp2_session_set_stream_user_data(session, id, s.get());
  codec->streams_[id] = std::move(s);
  return 0;
}

int Codec::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_bytes,
                    size_t namelen, const uint8_t* value_bytes, size_t valuelen, uint8_t,
                    void* self) {
  auto* codec = static_cast<Codec*>(self);
  // Trailers are taken and dropped, as the HTTP/1.1 reader drops them.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* s = codec->Find(frame->hd.stream_id);
  if (s == nullptr || s->head_too_large_) return 0;
  s->header_bytes_ += namelen + valuelen + 32;
  if (s->header_bytes_ > codec->limits_.max_header_bytes) {
    s->head_too_large_ = true;
    return 0;
  }
  const std::string_view name = View(name_bytes, namelen);
  const std::string_view value = View(value_bytes, valuelen);
  if (!name.empty() && name.front() == ':') {
    if (name == ":method"sv) {
      s->method_ = value;
    } else if (name == ":path"sv) {
      s->path_ = value;
    } else if (name == ":authority"sv) {
      s->authority_ = value;
    }
    return 0;
  }
  if (name == "host"sv) s->has_host_ = true;
  if (name == "cookie"sv) {
    // HTTP/2 may split the cookies over several fields; HTTP/1.1 has one.
    auto it = s->request.find(http::field::cookie);
    if (it != s->request.end()) {
      std::string joined(it->value());
      joined.append("; "sv).append(value);
      s->request.set(http::field::cookie, joined);
      return 0;
    }
  }
  s->request.insert(name, value);
  return 0;
}

void Codec::EndHead(const std::shared_ptr<Stream>& s, bool body_follows) {
  if (s->head_too_large_) {
    Refuse(*s, http::status::request_header_fields_too_large,
           "431 Request Header Fields Too Large");
    return;
  }
  if (s->path_.empty()) {
    Refuse(*s, http::status::bad_request, "400 Bad Request");
    return;
  }
  s->request.method_string(s->method_);
  s->request.target(s->path_);
  s->request.version(20);
  if (!s->has_host_ && !s->authority_.empty()) s->request.set(http::field::host, s->authority_);
  if (limits_.body_limit) {
    const std::string_view length = s->request[http::field::content_length];
    uint64_t declared = 0;
    if (!length.empty() &&
        std::from_chars(length.data(), length.data() + length.size(), declared).ec ==
            std::errc() &&
        declared > *limits_.body_limit) {
      s->over_limit = true;
      Refuse(*s, http::status::payload_too_large, "413 request entity too large\n");
      return;
    }
  }
  if (body_follows &&
      boost::beast::iequals(s->request[http::field::expect], std::string_view("100-continue"))) {
    // The client waits for a go-ahead before the body, as over HTTP/1.1.
    static const nghttp2_nv kContinue = {
        const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),
        const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("100")), 7, 3,
        NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s->id(), nullptr, &kContinue, 1,
                           nullptr);
  }
  events_.OnHead(s);
}

int Codec::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* codec = static_cast<Codec*>(self);
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      if (frame->hd.type == NGHTTP2_DATA && frame->hd.length == 0 && !end &&
          !codec->empty_frames_.Take(std::chrono::steady_clock::now())) {
        codec->Calm();
        return 0;
      }
      auto it = codec->streams_.find(frame->hd.stream_id);
      if (it == codec->streams_.end()) return 0;
      const std::shared_ptr<Stream> s = it->second;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        codec->EndHead(s, !end);
      }
      if (end && !s->ended) {
        s->ended = true;
        if (!s->answered) codec->events_.OnEnd(s);
      }
      return 0;
    }
    default:
      return 0;
  }
}

int Codec::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                       size_t len, void* self) {
  auto* codec = static_cast<Codec*>(self);
  Stream* s = codec->Find(id);
  if (s == nullptr || s->answered || s->closed) {
    // Nobody reads it: the window opens again at once. Past a bound the
    // client is told to stop.
    nghttp2_session_consume(session, id, len);
    if (s != nullptr && !s->closed && (s->dropped_ += len) > kDropAfterAnswer) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }
  s->body_bytes_ += len;
  if (codec->limits_.body_limit && s->body_bytes_ > *codec->limits_.body_limit) {
    nghttp2_session_consume(session, id, len);
    s->over_limit = true;
    if (s->streaming) {
      codec->events_.OnBody(*s);
    } else {
      codec->Refuse(*s, http::status::payload_too_large, "413 request entity too large\n");
    }
    return 0;
  }
  if (s->streaming) {
    s->pending.append(View(data, len));
    codec->events_.OnBody(*s);
  } else {
    s->request.body().append(View(data, len));
    nghttp2_session_consume(session, id, len);
  }
  return 0;
}

int Codec::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* codec = static_cast<Codec*>(self);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  // Answered before the request ended (a refusal, or a handler that did not
  // read all of a streamed body): what the client still sends is dropped
  // for a while, then the stream is reset with NO_ERROR (H2Session::Tick).
  // A reset at once would be allowed (RFC 9113, 8.1), but some clients
  // drop the answer they already have when it comes.
  if (Stream* s = codec->Find(frame->hd.stream_id)) s->sent_all_ = true;
  return 0;
}

int Codec::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* self) {
  auto* codec = static_cast<Codec*>(self);
  auto it = codec->streams_.find(id);
  if (it == codec->streams_.end()) return 0;
  const std::shared_ptr<Stream> s = std::move(it->second);
  codec->streams_.erase(it);
  // A streamed body nobody will read: the connection's window gets it back.
  if (!s->pending.empty()) {
    nghttp2_session_consume_connection(codec->session_, s->pending.size());
    s->pending.clear();
  }
  // A stream the client gave up before its answer cost a request's work:
  // many of them in a row is the rapid-reset attack.
  if (!s->answered && code != NGHTTP2_NO_ERROR &&
      !codec->resets_.Take(std::chrono::steady_clock::now())) {
    codec->Calm();
  }
  s->closed = true;
  s->close_code = code;
  codec->events_.OnClose(*s);
  return 0;
}

ssize_t Codec::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  const std::string& body = s->response_->body();
  const size_t n = std::min(length, body.size() - s->body_sent_);
  std::memcpy(buf, body.data() + s->body_sent_, n);
  s->body_sent_ += n;
  if (s->body_sent_ == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Codec::CloseAll(uint32_t code) {
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams;
  streams.swap(streams_);
  for (auto& [id, s] : streams) {
    nghttp2_session_set_stream_user_data(session_, id, nullptr);
    s->closed = true;
    s->close_code = code;
    events_.OnClose(*s);
  }
}

// ---------------------------------------------------------------------------
// H2Session

// A request stream as the session serves it: the pipeline's connection for
// the request, and the reader of its body when the route streams it.
class H2Session::Served final : public Stream, public Connection, public BodyReader {
 public:
  Served(int32_t id, H2Session& session)
      : Stream(id), session_(session), wake_(session.executor_) {}

  void Watch(const std::shared_ptr<Exchange>& ex) override {
    watcher_ = ex;
    if (closed) ex->ClientGone();
  }
  void Unwatch() override { watcher_.reset(); }
  BodyReader* body() override { return streaming ? this : nullptr; }
  void ExpireBody() override {
    expired_ = true;
    Wake();
  }

  asio::awaitable<errors::Result<size_t>> Read(std::span<char> out) override {
    for (;;) {
      if (!pending.empty() && !out.empty()) {
        const size_t n = std::min(out.size(), pending.size());
        std::memcpy(out.data(), pending.data(), n);
        pending.erase(0, n);
        session_.codec_.Consume(*this, n);
        session_.Kick();
        co_return errors::Result<size_t>{n, Error()};
      }
      if (over_limit) {
        co_return errors::Result<size_t>{0, Error::New("read request body failed, error: body "
                                                       "limit exceeded")};
      }
      if (ended || out.empty()) co_return errors::Result<size_t>{0, Error()};
      if (expired_) co_return errors::Result<size_t>{0, Error::New("request body read cancelled")};
      if (closed) {
        co_return errors::Result<size_t>{0, Error::New("read request body failed, error: stream "
                                                       "reset")};
      }
      reading_ = true;
      wake_.expires_after(session_.host_.options.read_timeout);
      auto [ec] = co_await wake_.async_wait(kTuple);
      reading_ = false;
      if (!ec) {
        co_return errors::Result<size_t>{0, Error::New("read request body failed, error: "
                                                       "timeout")};
      }
    }
  }

  // Something the reader waits for has happened.
  void Wake() {
    if (reading_) wake_.cancel();
  }
  void ClientGone() {
    if (watcher_) watcher_->ClientGone();
    Wake();
  }

  H2Session& session_;
  Call call;
  // Its head is in; later, its answer was handed over.
  std::chrono::steady_clock::time_point since;
  // The answer's progress at the last check of stalled answers.
  size_t progress = 0;
  // The pipeline is done with it; its figures are counted.
  bool served = false;
  bool written = false;

 private:
  std::shared_ptr<Exchange> watcher_;
  asio::steady_timer wake_;
  bool reading_ = false;
  bool expired_ = false;
};

namespace {

Limits LimitsOf(const SessionHost& host) {
  Limits limits;
  limits.max_concurrent_streams = host.http2_streams;
  limits.max_header_bytes = host.options.max_header_bytes;
  limits.body_limit = host.pipeline.body_limit();
  return limits;
}

}  // namespace

H2Session::H2Session(SessionHost& host, Transport& transport,
                     const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& remote,
                     std::string_view remote_text)
    : host_(host),
      transport_(transport),
      executor_(executor),
      remote_(remote),
      remote_text_(remote_text),
      codec_(LimitsOf(host), *this),
      wake_(executor),
      tick_(executor),
      done_(executor) {
  const std::chrono::milliseconds shortest =
      std::min({host.options.idle_timeout, host.options.read_timeout, host.options.write_timeout});
  tick_every_ = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(5),
                                                      std::chrono::seconds(1));
}

H2Session::~H2Session() = default;

std::shared_ptr<Stream> H2Session::NewStream(int32_t id) {
  auto s = std::make_shared<Served>(id, *this);
  s->since = std::chrono::steady_clock::now();
  return s;
}

void H2Session::OnHead(const std::shared_ptr<Stream>& s) {
  if (host_.pipeline.StreamsBody(s->request.base())) {
    // The handler reads the body as it comes: it starts now.
    s->streaming = true;
    ready_.push_back(std::static_pointer_cast<Served>(s));
  }
}

void H2Session::OnBody(Stream& s) { static_cast<Served&>(s).Wake(); }

void H2Session::OnEnd(const std::shared_ptr<Stream>& s) {
  auto served = std::static_pointer_cast<Served>(s);
  if (s->streaming) {
    served->Wake();
  } else {
    ready_.push_back(std::move(served));
  }
}

void H2Session::OnClose(Stream& s) {
  auto& served = static_cast<Served&>(s);
  served.ClientGone();
  if (served.served) Written(served);
}

void H2Session::Written(Served& s) {
  if (s.written || s.call.drop) return;
  s.written = true;
  s.call.took = std::chrono::steady_clock::now() - s.since;
  host_.pipeline.Written(s.call);
}

bool H2Session::Feed(const uint8_t* data, size_t size) {
  const bool ok = codec_.Receive(data, size);
  std::vector<std::shared_ptr<Served>> ready;
  ready.swap(ready_);
  for (std::shared_ptr<Served>& s : ready) {
    if (ok && !s->closed) asio::co_spawn(executor_, Serve(std::move(s)), asio::detached);
  }
  Kick();
  return ok;
}

asio::awaitable<void> H2Session::Serve(std::shared_ptr<Served> s) {
  ++running_;
  Call& call = s->call;
  try {
    call.Start(s->request, &remote_, remote_text_);
    const bool head = s->request.method() == http::verb::head;
    co_await host_.pipeline.Serve(call, std::move(s->request), *s);
    if (!s->closed) {
      if (call.drop) {
        // The handler failed and Recover is off: no answer.
        codec_.Reset(*s, NGHTTP2_INTERNAL_ERROR);
      } else {
        HttpResponse& res = call.response;
        if (s->over_limit) {
          res = Plain(http::status::payload_too_large, 20, "413 request entity too large\n");
        }
        res.prepare_payload();
        s->since = std::chrono::steady_clock::now();
        codec_.Respond(*s, res, head);
        // The rest of a streamed body is not read now: it is dropped.
        if (!s->pending.empty()) {
          codec_.Consume(*s, s->pending.size());
          s->pending.clear();
        }
      }
    }
  } catch (const std::exception& e) {
    logx::Write(logx::Level::kError, nullptr,
                fmt::format("connection failure, error: {}", e.what()));
    codec_.Reset(*s, NGHTTP2_INTERNAL_ERROR);
  }
  s->served = true;
  if (s->closed) Written(*s);
  Kick();
  // A client that asks to close after a request is told the same way as
  // HTTP/1.1 clients are: no new streams after the ones begun.
  if (host_.stopping.load()) Drain();
  if (--running_ == 0) done_.cancel();
}

void H2Session::Kick() {
  if (writer_idle_) wake_.cancel();
}

asio::awaitable<void> H2Session::Writer() {
  for (;;) {
    out_.clear();
    if (!codec_.Send(out_, kWriteChunk)) {
      finishing_ = true;
      transport_.CancelRead();
      break;
    }
    if (out_.empty()) {
      // Both sides are done (the GOAWAY went out and no stream is open), or
      // the connection ends: nothing more will be sent.
      if (finishing_ || (!codec_.WantsRead() && !codec_.WantsWrite())) {
        if (!finishing_) {
          finishing_ = true;
          transport_.CancelRead();
        }
        break;
      }
      writer_idle_ = true;
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
      writer_idle_ = false;
      continue;
    }
    const boost::system::error_code ec =
        co_await transport_.Write(asio::buffer(out_), host_.options.write_timeout);
    if (ec) {
      finishing_ = true;
      transport_.CancelRead();
      break;
    }
  }
  writer_done_ = true;
  done_.cancel();
}

void H2Session::Drain() {
  if (draining_ || finishing_) return;
  draining_ = true;
  codec_.GoAway(NGHTTP2_NO_ERROR);
  Kick();
}

void H2Session::Tick() {
  if (finishing_) return;
  const auto now = std::chrono::steady_clock::now();
  const ServerOptions& options = host_.options;
  if (codec_.open_streams() == 0 && running_ == 0) {
    if (now - last_active_ >= options.idle_timeout) Drain();
    // An idle connection keeps no write buffer.
    if (writer_idle_) std::string().swap(out_);
  }
  codec_.ForEach([&](Stream& stream) {
    auto& s = static_cast<Served&>(stream);
    if (s.sent_all()) {
      // Answered in full while the client still sends: it has had its time.
      if (!s.ended && now - s.since >= kDropTime) codec_.Reset(s, NGHTTP2_NO_ERROR);
    } else if (s.answered) {
      // An answer the client's windows hold back for longer than a write
      // may take is given up.
      if (s.body_sent() != s.progress) {
        s.progress = s.body_sent();
        s.since = now;
      } else if (now - s.since >= options.write_timeout) {
        codec_.Reset(s, NGHTTP2_CANCEL);
      }
    } else if (!s.ended && !s.streaming && now - s.since >= options.read_timeout) {
      // A body that does not come within the read timeout.
      codec_.Reset(s, NGHTTP2_CANCEL);
    }
  });
  Kick();
  tick_.expires_after(tick_every_);
  tick_.async_wait([this](boost::system::error_code ec) {
    if (!ec) Tick();
  });
}

asio::awaitable<void> H2Session::Run(std::string_view first) {
  if (!codec_.ok()) co_return;
  last_active_ = std::chrono::steady_clock::now();
  asio::co_spawn(executor_, Writer(), asio::detached);
  Tick();
  bool ok = Feed(reinterpret_cast<const uint8_t*>(first.data()), first.size());
  if (host_.closed.load()) Drain();
  std::vector<uint8_t> in(kReadChunk);
  while (ok && !finishing_) {
    auto [ec, n] = co_await transport_.Read(asio::buffer(in));
    if (ec || finishing_) break;
    last_active_ = std::chrono::steady_clock::now();
    ok = Feed(in.data(), n);
  }
  // The client has gone, broke the protocol, or the connection is done:
  // requests still running lose their client.
  finishing_ = true;
  codec_.CloseAll(NGHTTP2_CANCEL);
  while (running_ > 0) {
    done_.expires_at(asio::steady_timer::time_point::max());
    co_await done_.async_wait(kTuple);
  }
  // The writer sends what is left (a GOAWAY) and stops.
  Kick();
  while (!writer_done_) {
    done_.expires_at(asio::steady_timer::time_point::max());
    co_await done_.async_wait(kTuple);
  }
  tick_.cancel();
  co_await transport_.CloseSending(host_.options.write_timeout);
}

}  // namespace qel::rest::h2
