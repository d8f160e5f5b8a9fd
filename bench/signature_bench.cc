// The steps of checking a request signature whose key is cached, one by
// one: reading the two headers, building the signature base, the HMAC, the
// key cache's lookup. bench/signature.sh measures the whole request.
#include <benchmark/benchmark.h>

#include <string>

#include "framework/httpsig/keys.h"
#include "framework/httpsig/signature.h"

namespace {

using namespace qel::httpsig;

// A keyid as long as one wrapped for an RSA-2048 key.
const std::string kKeyid = std::string(64, 'f') + "." + std::string(342, 'A');
const std::string kInput =
    R"(sig=("@method" "@target-uri");created=1700000000;expires=1700000300;keyid=")" + kKeyid +
    R"(";alg="hmac-sha256")";
const std::string kSignature = "sig=:pxcQw6G3AjtMBQjwo8XzkZf/bws5LelbaMk5rGIGtE8=:";

class GetMessage final : public Message {
 public:
  std::string_view Method() const override { return "GET"; }
  std::string_view Scheme() const override { return "http"; }
  std::string_view Authority() const override { return "127.0.0.1:8888"; }
  std::string_view Target() const override { return "/v1/nodes/current"; }
  std::optional<std::string> Field(std::string_view) const override { return std::nullopt; }
};

void BM_SelectSignature(benchmark::State& state) {
  for (auto _ : state) {
    auto sig = SelectSignature(kInput, kSignature, [](std::string_view) { return true; });
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SelectSignature);

void BM_SignatureBase(benchmark::State& state) {
  auto sig = SelectSignature(kInput, kSignature, [](std::string_view) { return true; });
  GetMessage m;
  for (auto _ : state) {
    std::string base;
    base.reserve(512 + sig.value.keyid.size());
    benchmark::DoNotOptimize(AppendSignatureBase(base, m, sig.value.input));
    benchmark::DoNotOptimize(base);
  }
}
BENCHMARK(BM_SignatureBase);

// A cached key: its pads are hashed already.
void BM_HmacKeyVerify(benchmark::State& state) {
  auto sig = SelectSignature(kInput, kSignature, [](std::string_view) { return true; });
  auto base = SignatureBase(GetMessage(), sig.value.input);
  const HmacKey key(std::string(32, 'k'));
  for (auto _ : state) benchmark::DoNotOptimize(key.Verify(base.value, sig.value.value));
}
BENCHMARK(BM_HmacKeyVerify);

void BM_KeyCacheFind(benchmark::State& state) {
  KeyCache cache(1024, 4096);
  cache.Put(kKeyid, std::make_shared<const HmacKey>(std::string(32, 'k')));
  cache.Find(kKeyid);
  for (auto _ : state) benchmark::DoNotOptimize(cache.Find(kKeyid));
}
BENCHMARK(BM_KeyCacheFind);

}  // namespace
