// The HTTP/2 codec from the client's bytes to what reaches the pipeline.
// Whatever the frames, a request handed over has its method, a target and
// version 20, a head within the header limit and a body within the body
// limit; a streamed body never holds more than the stream's window; no
// stream is heard of after its close; and the codec always has its answer
// bytes to give. Every request gets an answer, so the answer path runs too.
//
// Input: the first byte sets the size of the pieces the rest is fed in (the
// client preface is put in front), then the client's bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/rest/h2.h"

namespace {

using namespace qel::rest;

void Fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

constexpr uint32_t kHeaderLimit = 4096;
constexpr uint64_t kBodyLimit = 8192;
constexpr uint32_t kWindow = 16384;

class Sink final : public h2::Codec::Events {
 public:
  std::shared_ptr<h2::Stream> NewStream(int32_t id) override {
    if (closed.count(id) != 0) Fail("a closed stream opened again");
    return std::make_shared<h2::Stream>(id);
  }
  void OnHead(const std::shared_ptr<h2::Stream>& s) override {
    Seen(*s);
    const HttpRequest& r = s->request;
    if (r.version() != 20 || r.target().empty() || r.method_string().empty()) {
      Fail("a request without its method, target or version");
    }
    size_t head = 0;
    for (const auto& f : r.base()) head += f.name_string().size() + f.value().size() + 32;
    // Host may come from :authority, which counts as a field of its own.
    if (head > kHeaderLimit + 32) Fail("a head over the limit was handed over");
    s->streaming = r.target().substr(0, 2) == "/s";
    if (s->streaming) ready.push_back(s);
  }
  void OnBody(h2::Stream& s) override {
    Seen(s);
    if (s.pending.size() > kWindow) Fail("a streamed body past the stream's window");
  }
  void OnEnd(const std::shared_ptr<h2::Stream>& s) override {
    Seen(*s);
    if (s->request.body().size() > kBodyLimit) Fail("a body over the limit was handed over");
    if (!s->streaming) ready.push_back(s);
  }
  void OnClose(h2::Stream& s) override {
    Seen(s);
    closed.insert(s.id());
  }
  void Seen(const h2::Stream& s) {
    if (closed.count(s.id()) != 0) Fail("an event for a closed stream");
  }

  std::set<int32_t> closed;
  std::vector<std::shared_ptr<h2::Stream>> ready;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64 * 8;
  std::string in(h2::kPreface);
  in.append(reinterpret_cast<const char*>(data + 1), size - 1);

  h2::Limits limits;
  limits.max_header_bytes = kHeaderLimit;
  limits.body_limit = kBodyLimit;
  limits.stream_window = kWindow;
  Sink sink;
  h2::Codec codec(limits, sink);
  if (!codec.ok()) Fail("the codec did not start");
  HttpResponse answer(http::status::ok, 20);
  answer.set(http::field::content_type, "text/plain");
  answer.body() = std::string(3000, 'a');
  answer.prepare_payload();
  // Answers outlive their streams: the codec reads them while it sends.
  std::vector<std::shared_ptr<h2::Stream>> answered;
  std::string out;
  for (size_t at = 0; at < in.size(); at += piece) {
    const std::string_view chunk = std::string_view(in).substr(at, piece);
    const bool ok = codec.Receive(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    for (std::shared_ptr<h2::Stream>& s : sink.ready) {
      if (s->streaming && !s->pending.empty()) {
        codec.Consume(*s, s->pending.size());
        s->pending.clear();
      }
      codec.Respond(*s, answer, s->request.method() == http::verb::head);
      answered.push_back(std::move(s));
    }
    sink.ready.clear();
    out.clear();
    if (!codec.Send(out, 1 << 20)) Fail("the codec failed to give its bytes");
    if (!ok) break;
  }
  return 0;
}
