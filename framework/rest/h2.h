// HTTP/2 on a connection: nghttp2 as the codec, and the session that runs
// each of a connection's streams through the server's pipeline as an
// HTTP/1.1 request is run (the same units, routes, limits and answers).
//
// Codec holds no socket: bytes go in through Receive and out through Send,
// and what they carry reaches its owner as events. The fuzz target drives it
// alone. H2Session drives a Codec on a connection: one coroutine reads, one
// writes, and each request runs on a coroutine of its own.
//
// Everything here runs on the connection's loop thread.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "framework/rest/http.h"
#include "framework/rest/middleware/middleware.h"
#include "framework/rest/pipeline.h"

namespace qel::rest {

class SessionHost;

namespace h2 {

// What a client speaking HTTP/2 with prior knowledge sends first.
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The ALPN name of HTTP/2 over TLS.
inline constexpr std::string_view kAlpn = "h2";

// Whether `bytes`, the first of a connection, open an HTTP/2 connection:
// true or false, or none while they are too few to tell.
std::optional<bool> StartsPreface(std::string_view bytes);

struct Limits {
  // Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
  uint32_t max_concurrent_streams = 100;
  // Largest header list, counted as HTTP/2 counts it (name, value and 32
  // bytes per field); a larger request is answered 431.
  uint32_t max_header_bytes = 64 * 1024;
  // Largest request body; none when nothing bounds it. A larger one is
  // answered 413.
  std::optional<uint64_t> body_limit;
  // What a client may send on a stream, and on the connection, before the
  // reader takes it.
  uint32_t stream_window = 256 * 1024;
  uint32_t connection_window = 1024 * 1024;
  // Frames that carry nothing (empty DATA without the end of the stream)
  // a client may send at once, and how many more per second; beyond that
  // the connection ends with ENHANCE_YOUR_CALM.
  uint32_t empty_frame_burst = 100;
  uint32_t empty_frames_per_second = 10;
  // Streams a client may reset at once, and how many more per second;
  // beyond that the connection ends (the rapid-reset attack).
  uint32_t reset_burst = 200;
  uint32_t resets_per_second = 50;
};

// One request stream, from its HEADERS to its close. Made by the codec's
// owner (Events::NewStream), so the owner can keep its own state in it.
class Stream {
 public:
  explicit Stream(int32_t id) : id_(id) {}
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int32_t id() const { return id_; }
  // The request: method, target, version 20, the header fields (Host from
  // :authority), and the body once in memory. Valid from Events::OnHead.
  HttpRequest request;
  // The owner reads the body as it arrives (streaming routes): it stays in
  // `pending` until Consume; otherwise it goes into request.body().
  bool streaming = false;
  // The bytes of a streamed body not yet taken.
  std::string pending;
  // The client has sent all of the request.
  bool ended = false;
  // The body went past the limit: the request is answered 413.
  bool over_limit = false;
  // An answer was handed to the codec.
  bool answered = false;
  // The stream is closed (its answer sent, or reset by either side).
  bool closed = false;
  // Why it closed: 0 once the answer is sent, otherwise the reset's code.
  uint32_t close_code = 0;
  // Bytes of the answer's body handed to the codec so far.
  size_t body_sent() const { return body_sent_; }
  // The whole answer has gone out.
  bool sent_all() const { return sent_all_; }

 private:
  friend class Codec;
  const int32_t id_;
  // Request pseudo-headers, while the head comes in.
  std::string method_;
  std::string path_;
  std::string authority_;
  bool has_host_ = false;
  // Header list size so far; over the limit, later fields are dropped.
  size_t header_bytes_ = 0;
  bool head_too_large_ = false;
  uint64_t body_bytes_ = 0;
  // The answer being sent (the owner's, or a refusal of the codec's own
  // in `refusal_`), and its field names in lower case.
  const HttpResponse* response_ = nullptr;
  HttpResponse refusal_;
  std::string field_names_;
  size_t body_sent_ = 0;
  bool head_only_ = false;
  bool sent_all_ = false;
  // Bytes dropped since the answer.
  uint64_t dropped_ = 0;
};

// A token bucket: `burst` at once, `per_second` more every second.
class Budget {
 public:
  Budget(uint32_t burst, uint32_t per_second);
  // Takes one token; false when there is none.
  bool Take(std::chrono::steady_clock::time_point now);

 private:
  double tokens_;
  double burst_;
  double per_second_;
  std::chrono::steady_clock::time_point last_{};
};

class Codec {
 public:
  // What the codec tells its owner. Called from within Receive (and Send
  // for closes), never re-entered from them.
  class Events {
   public:
    // A stream for a new request.
    virtual std::shared_ptr<Stream> NewStream(int32_t id) = 0;
    // The request's head is complete and valid (request() is set). The
    // owner sets `streaming` here if it reads the body as it comes.
    virtual void OnHead(const std::shared_ptr<Stream>& s) = 0;
    // Bytes of a streamed body were added to `pending`.
    virtual void OnBody(Stream& s) = 0;
    // The client has sent the whole request (`ended` is set).
    virtual void OnEnd(const std::shared_ptr<Stream>& s) = 0;
    // The stream has closed (`closed` and `close_code` are set).
    virtual void OnClose(Stream& s) = 0;

   protected:
    ~Events() = default;
  };

  Codec(const Limits& limits, Events& events);
  ~Codec();
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // False when nghttp2 could not start.
  bool ok() const { return session_ != nullptr; }
  // Takes bytes from the client; false when the connection must end (a
  // connection error: the GOAWAY saying so is queued for Send).
  bool Receive(const uint8_t* data, size_t size);
  // Appends what is ready to send to `out`, until it holds about `max`
  // bytes; false on a failure of the codec.
  bool Send(std::string& out, size_t max);
  // The codec expects more from the client, has more to send.
  bool WantsRead() const;
  bool WantsWrite() const;

  // Answers `s`: its head, then its body unless `head_only`. Fields that
  // HTTP/2 does not carry (Connection and its kind) are left out. The
  // answer is read while it is sent: the caller keeps it until `s` closes.
  void Respond(Stream& s, const HttpResponse& response, bool head_only);
  // Resets `s` with `code`.
  void Reset(Stream& s, uint32_t code);
  // The owner has taken `n` bytes of a streamed body: the client may send
  // as many more.
  void Consume(Stream& s, size_t n);
  // Tells the client no new streams are taken; those begun are served.
  void GoAway(uint32_t code = NGHTTP2_NO_ERROR);
  // Streams open now.
  size_t open_streams() const { return streams_.size(); }
  // Calls f(Stream&) on each open stream; f may reset it.
  template <class F>
  void ForEach(F f) {
    for (auto& [id, s] : streams_) f(*s);
  }
  // The connection is gone: every open stream closes with `code`.
  void CloseAll(uint32_t code);

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* self);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t len, void* self);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* self);
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* self);

  Stream* Find(int32_t id) const;
  // The head of `s` is in: checks it and makes its request; a body follows
  // unless the head ended the stream.
  void EndHead(const std::shared_ptr<Stream>& s, bool body_follows);
  // Answers `s` with a plain-text refusal of the server's own.
  void Refuse(Stream& s, http::status status, std::string body);
  void Calm();

  const Limits limits_;
  Events& events_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  Budget empty_frames_;
  Budget resets_;
  bool calm_ = false;
};

// The connection an H2Session runs on: a socket, plain or TLS.
class Transport {
 public:
  virtual ~Transport() = default;
  // One read of what has arrived.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> Read(
      boost::asio::mutable_buffer into) = 0;
  // Writes all of `bytes` within `timeout`.
  virtual boost::asio::awaitable<boost::system::error_code> Write(
      boost::asio::const_buffer bytes, std::chrono::milliseconds timeout) = 0;
  // Ends a pending read, which then fails.
  virtual void CancelRead() = 0;
  // Ends the sending side after the last bytes (over TLS its close alert).
  virtual boost::asio::awaitable<void> CloseSending(std::chrono::milliseconds timeout) = 0;
};

// One HTTP/2 connection of the server, from its preface to its close.
class H2Session final : private Codec::Events {
 public:
  H2Session(SessionHost& host, Transport& transport, const boost::asio::any_io_executor& executor,
            const boost::asio::ip::tcp::endpoint& remote, std::string_view remote_text);
  ~H2Session();

  // Serves the connection until it ends; `first` are the bytes already read.
  boost::asio::awaitable<void> Run(std::string_view first);
  // The server stops: GOAWAY, the streams begun are served, then the close.
  void Drain();
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  class Served;

  std::shared_ptr<Stream> NewStream(int32_t id) override;
  void OnHead(const std::shared_ptr<Stream>& s) override;
  void OnBody(Stream& s) override;
  void OnEnd(const std::shared_ptr<Stream>& s) override;
  void OnClose(Stream& s) override;

  // Counts a request's figures once it is served and its stream closed.
  void Written(Served& s);
  // Hands bytes read to the codec, then starts the requests they completed.
  bool Feed(const uint8_t* data, size_t size);
  // Runs one request through the pipeline and answers it.
  boost::asio::awaitable<void> Serve(std::shared_ptr<Served> s);
  boost::asio::awaitable<void> Writer();
  // There may be something to send.
  void Kick();
  // Periodic checks: idle connection, stalled answers and bodies, drain.
  void Tick();

  SessionHost& host_;
  Transport& transport_;
  boost::asio::any_io_executor executor_;
  const boost::asio::ip::tcp::endpoint& remote_;
  std::string_view remote_text_;
  Codec codec_;
  // Requests whose start waits until the bytes read are all taken: a
  // stream reset in the same read never reaches the backend.
  std::vector<std::shared_ptr<Served>> ready_;
  // Request coroutines running.
  size_t running_ = 0;
  std::string out_;
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer tick_;
  std::chrono::milliseconds tick_every_;
  bool writer_idle_ = false;
  bool writer_done_ = false;
  bool draining_ = false;
  bool finishing_ = false;
  std::chrono::steady_clock::time_point last_active_;
  // The end of Run waits for the request coroutines and the writer.
  boost::asio::steady_timer done_;
};

}  // namespace h2
}  // namespace qel::rest
