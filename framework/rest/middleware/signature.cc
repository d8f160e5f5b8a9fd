#include "framework/rest/middleware/signature.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <ctime>
#include <span>
#include <thread>

#include "framework/httpsig/signature.h"
#include "framework/logx/logx.h"
#include "framework/rest/handler.h"

namespace qel::rest {
namespace {

namespace asio = boost::asio;
using errors::Error;

// Unwrapped keys kept: once-used keys on probation, keys used again protected.
constexpr size_t kProbationKeys = 1024;
constexpr size_t kProtectedKeys = 4096;
// Nonces held at once; a signature whose nonce finds the store full is refused.
constexpr size_t kMaxNonces = 200000;
// The worker's nice value: a loop that shares a CPU with it gets most of it.
// Not the idle scheduling class: preempted there while it holds a lock the
// loops share (the allocator's, a loop's scheduler's), the worker can wait
// hundreds of milliseconds for a CPU under load, and the loops with it (a
// flood's p99 of the others went from tens to hundreds of milliseconds).
constexpr int kWorkerNice = 10;
// The worker's CPU over time, after a first burst of CPU time: a flood of
// new keys takes at most this share of one CPU, however idle the machine,
// and clients with new keys past it wait in the queue or get 503. A tenth
// (about 370 RSA-2048 keys a second on a small machine): at a quarter, a
// flood doubled the p99 of clients with cached keys on two cores.
constexpr double kUnwrapCpuShare = 0.1;
constexpr std::chrono::milliseconds kUnwrapCpuBurst{100};

constexpr std::string_view kAcceptWithoutBody =
    R"(sig1=("@method" "@target-uri");created;alg="hmac-sha256")";
constexpr std::string_view kAcceptWithBody =
    R"(sig1=("@method" "@target-uri" "content-digest");created;alg="hmac-sha256")";

// Every field line of `name`, trimmed and joined with ", " (RFC 9421
// section 2.1); absent when there is none. The one line of a field sent once
// is given as it is; several are joined into `storage`.
std::optional<std::string_view> FieldOf(const HttpRequest& req, std::string_view name,
                                        std::string& storage) {
  std::optional<std::string_view> out;
  auto [first, last] = req.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = first; it != last; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!out) {
      out = v;
      continue;
    }
    if (out->data() != storage.data()) storage.assign(*out);
    storage += ", ";
    storage += v;
    out = storage;
  }
  return out;
}

// The request as a signature sees it.
class RequestMessage final : public httpsig::Message {
 public:
  RequestMessage(const HttpRequest& req, std::string_view scheme) : req_(req), scheme_(scheme) {}
  std::string_view Method() const override {
    return {req_.method_string().data(), req_.method_string().size()};
  }
  std::string_view Scheme() const override { return scheme_; }
  std::string_view Authority() const override {
    auto host = req_[http::field::host];
    return {host.data(), host.size()};
  }
  std::string_view Target() const override { return {req_.target().data(), req_.target().size()}; }
  std::optional<std::string> Field(std::string_view name) const override {
    std::string storage;
    std::optional<std::string_view> v = FieldOf(req_, name, storage);
    if (!v) return std::nullopt;
    return std::string(*v);
  }

 private:
  const HttpRequest& req_;
  std::string_view scheme_;
};

// A streamed body read through to its handler while its digest is taken;
// at the end a digest that differs fails the read, so the handler keeps
// nothing of it.
class DigestingReader final : public BodyReader {
 public:
  DigestingReader(BodyReader& inner, std::string expected)
      : inner_(inner), expected_(std::move(expected)) {}
  asio::awaitable<errors::Result<size_t>> Read(std::span<char> out) override {
    errors::Result<size_t> got = co_await inner_.Read(out);
    if (got.error || ended_) co_return got;
    if (got.value > 0) {
      digest_.Update(std::string_view(out.data(), got.value));
      co_return got;
    }
    ended_ = true;
    if (!httpsig::DigestMatches(digest_.Final(), expected_)) {
      failed_ = true;
      got.error = Error::New("the body does not match its content-digest");
    }
    co_return got;
  }
  bool failed() const { return failed_; }

 private:
  BodyReader& inner_;
  std::string expected_;
  httpsig::BodyDigest digest_;
  bool ended_ = false;
  bool failed_ = false;
};

bool HasBody(const Call& call, const HttpRequest& req) {
  if (!call.streamed) return !req.body().empty();
  // The body is still on its way: its header tells.
  if (req.chunked()) return true;
  const auto length = req[http::field::content_length];
  return !length.empty() && length != "0";
}

void Refuse(Call& call, bool has_body, std::string_view why) {
  logx::Logger(call.ctx).Infof("request signature refused: {}", why);
  call.response = Plain(http::status::unauthorized, call.version, "401 unauthorized\n");
  call.response.set("Accept-Signature", has_body ? kAcceptWithBody : kAcceptWithoutBody);
}

std::chrono::nanoseconds ThreadCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<httpsig::KeyFileConf> KeyFiles(const SignatureConf& conf) {
  std::vector<httpsig::KeyFileConf> files;
  for (const PrivateKeyConf& k : conf.PrivateKeys) files.push_back({k.Fingerprint, k.KeyFile});
  return files;
}

}  // namespace

Error CheckSignatureConf(const SignatureConf& conf) {
  auto refuse = [](std::string why) { return Error::New("Signature: " + why); };
  if (conf.Expiry <= std::chrono::nanoseconds::zero()) return refuse("Expiry must be above zero");
  if (conf.Strict && conf.PrivateKeys.empty()) {
    return refuse("Strict needs at least one of PrivateKeys to sign for");
  }
  errors::Result<std::unique_ptr<httpsig::KeyRing>> keys = httpsig::KeyRing::Load(KeyFiles(conf));
  if (keys.error) return refuse(keys.error.Text());
  return Error();
}

SignatureMiddleware::SignatureMiddleware(const SignatureConf& conf,
                                         std::unique_ptr<httpsig::KeyRing> keys, std::string scheme)
    : Middleware(kAround),
      strict_(conf.Strict),
      expiry_(std::chrono::duration_cast<std::chrono::seconds>(conf.Expiry)),
      keys_(std::move(keys)),
      scheme_(std::move(scheme)),
      cache_(kProbationKeys, kProtectedKeys),
      pacer_(kUnwrapCpuShare, kUnwrapCpuBurst),
      nonces_(kMaxNonces) {}

SignatureMiddleware::~SignatureMiddleware() {
  if (worker_) worker_->join();
}

bool SignatureMiddleware::Wraps(const Call& call) const {
  if (call.route != nullptr && call.route->outside_api) return false;
  if (strict_) return true;
  const HttpRequest& req = *call.request;
  return req.find("Signature-Input") != req.end() || req.find("Signature") != req.end();
}

asio::awaitable<void> SignatureMiddleware::Handle(Call& call, Next next) {
  HttpRequest& req = *call.request;
  const bool has_body = HasBody(call, req);
  std::string input_storage;
  std::string value_storage;
  const std::optional<std::string_view> input = FieldOf(req, "signature-input", input_storage);
  const std::optional<std::string_view> value = FieldOf(req, "signature", value_storage);
  if (!input && !value) {
    Refuse(call, has_body, "the request is not signed");
    co_return;
  }
  if (!input || !value) {
    Refuse(call, has_body, "Signature-Input and Signature go together");
    co_return;
  }
  auto ours = [this](std::string_view keyid) { return keys_ != nullptr && keys_->Knows(keyid); };
  errors::Result<httpsig::Signature> sig = httpsig::SelectSignature(*input, *value, ours);
  if (sig.error) {
    Refuse(call, has_body, sig.error.Text());
    co_return;
  }
  const int64_t now = UnixNow();
  if (sig.value.created > now + kSkew.count()) {
    Refuse(call, has_body, fmt::format("created {} is in the future", sig.value.created));
    co_return;
  }
  if (sig.value.created < now - expiry_.count()) {
    Refuse(call, has_body, fmt::format("created {} is older than the expiry", sig.value.created));
    co_return;
  }
  if (sig.value.expires && *sig.value.expires < now) {
    Refuse(call, has_body, fmt::format("the signature expired at {}", *sig.value.expires));
    co_return;
  }
  if (Error e = httpsig::CheckCoverage(sig.value, has_body)) {
    Refuse(call, has_body, e.Text());
    co_return;
  }
  const RequestMessage message(req, scheme_);
  // The base holds the keyid: room for it and the components at once.
  std::string base;
  base.reserve(512 + sig.value.keyid.size());
  if (Error e = httpsig::AppendSignatureBase(base, message, sig.value.input)) {
    Refuse(call, has_body, e.Text());
    co_return;
  }
  std::string expected_digest;
  if (sig.value.covers_digest) {
    errors::Result<std::string> digest =
        httpsig::ContentDigestSha256(*message.Field("content-digest"));
    if (digest.error) {
      Refuse(call, has_body, digest.error.Text());
      co_return;
    }
    expected_digest = std::move(digest.value);
  }
  bool busy = false;
  errors::Result<httpsig::KeyCache::Key> key{cache_.Find(sig.value.keyid), Error()};
  if (key.value == nullptr) key = co_await Unwrap(sig.value.keyid, busy);
  if (busy) {
    logx::Logger(call.ctx).Infof("request signature not checked: too many keys to unwrap");
    call.response =
        Plain(http::status::service_unavailable, call.version, "503 service unavailable\n");
    co_return;
  }
  if (key.error) {
    Refuse(call, has_body, key.error.Text());
    co_return;
  }
  if (!key.value->Verify(base, sig.value.value)) {
    Refuse(call, has_body, "the signature does not verify");
    co_return;
  }
  if (sig.value.nonce) {
    switch (nonces_.Record(*sig.value.nonce, sig.value.created + expiry_.count(), now)) {
      case httpsig::NonceStore::Outcome::kFresh:
        break;
      case httpsig::NonceStore::Outcome::kReplayed:
        Refuse(call, has_body, "the nonce was seen before");
        co_return;
      case httpsig::NonceStore::Outcome::kFull:
        Refuse(call, has_body, "too many nonces are held; sign without one or later");
        co_return;
    }
  }
  if (sig.value.covers_digest && !call.streamed) {
    httpsig::BodyDigest digest;
    digest.Update(req.body());
    if (!httpsig::DigestMatches(digest.Final(), expected_digest)) {
      Refuse(call, has_body, "the body does not match its content-digest");
      co_return;
    }
  }
  if (!sig.value.covers_digest || !call.streamed || call.body == nullptr) {
    co_await next(call);
    co_return;
  }
  DigestingReader reader(*call.body, std::move(expected_digest));
  call.body = &reader;
  co_await next(call);
  // The handler has answered (and kept nothing); the answer is the refusal.
  if (reader.failed() && call.outcome == Call::Outcome::kAnswered) {
    Refuse(call, has_body, "the body does not match its content-digest");
  }
}

asio::awaitable<errors::Result<httpsig::KeyCache::Key>> SignatureMiddleware::Unwrap(
    const std::string& keyid, bool& busy) {
  using KeyResult = errors::Result<httpsig::KeyCache::Key>;
  std::optional<std::pair<std::string_view, std::string>> split = keys_->Split(keyid);
  if (!split) {
    co_return KeyResult{{},
                        Error::New("the keyid's wrapped key is not the key's size in base64url")};
  }
  if (pending_.fetch_add(1) >= kMaxPendingUnwraps) {
    pending_.fetch_sub(1);
    busy = true;
    co_return KeyResult{};
  }
  std::call_once(worker_made_, [this] {
    worker_ = std::make_unique<asio::thread_pool>(1);
    asio::post(*worker_, [] {
      setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kWorkerNice);
    });
  });
  KeyResult key;
  // The coroutine waits on its loop; the worker hands the key back to the
  // loop's executor, where the coroutine resumes.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &split, &key](auto handler) {
        asio::post(*worker_, [this, &split, &key, handler = std::move(handler)]() mutable {
          const std::chrono::nanoseconds start = ThreadCpuTime();
          errors::Result<std::string> bytes = keys_->Unwrap(split->first, split->second);
          key.error = bytes.error;
          if (!bytes.error) {
            key.value = std::make_shared<const httpsig::HmacKey>(bytes.value);
            OPENSSL_cleanse(bytes.value.data(), bytes.value.size());
          }
          const std::chrono::nanoseconds used = ThreadCpuTime() - start;
          asio::post(std::move(handler));
          // The pause keeps the worker within its share; the keys queued
          // meanwhile wait, and once 32 wait, new ones are answered 503.
          std::this_thread::sleep_for(pacer_.After(used, std::chrono::steady_clock::now()));
        });
      },
      asio::use_awaitable);
  pending_.fetch_sub(1);
  if (!key.error) cache_.Put(keyid, key.value);
  co_return key;
}

}  // namespace qel::rest
