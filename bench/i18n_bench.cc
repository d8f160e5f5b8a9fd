// What every answer pays for its two texts: the code's English message and
// its text in the caller's language.
#include <benchmark/benchmark.h>

#include "cmd/qel-bff-api/internal/entity/codes.h"
#include "pkg/languages/languages.h"
#include "framework/i18n/i18n.h"
#include "framework/log/process_log.h"

namespace {

using qel::app::entity::kNodeNotExists;

void Load() {
  static bool loaded = [] {
    qel::log::SetSink([](std::string_view) {});
    qel::languages::RegisterLanguages();
    (void)qel::i18n::LoadCatalogue("/nonexistent/languages");
    qel::app::entity::RegisterProgramCodes();
    qel::log::SetSink(nullptr);
    return true;
  }();
  (void)loaded;
}

void BM_EnglishMessage(benchmark::State& state) {
  Load();
  for (auto _ : state) benchmark::DoNotOptimize(kNodeNotExists.Error());
}
BENCHMARK(BM_EnglishMessage);

void BM_FriendlyMessageOfContext(benchmark::State& state) {
  Load();
  qel::Context ctx = qel::Context::Background().WithLanguage("zh-CN,zh;q=0.9,en;q=0.8");
  for (auto _ : state) benchmark::DoNotOptimize(kNodeNotExists.Localized().RenderOfContext(ctx));
}
BENCHMARK(BM_FriendlyMessageOfContext);

void BM_PluralWithTemplate(benchmark::State& state) {
  Load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qel::i18n::NewLocalizedText("TooLong", qel::i18n::WithPluralCount(5)).Render({"en-US"}));
  }
}
BENCHMARK(BM_PluralWithTemplate);

// A new Accept-Language value each time: the cost of matching without the
// per-thread cache.
void BM_UncachedLanguageList(benchmark::State& state) {
  Load();
  int64_t n = 0;
  for (auto _ : state) {
    std::string lang = "zh-TW;q=0.9,en;q=0." + std::to_string(n++ % 1000);
    benchmark::DoNotOptimize(kNodeNotExists.Localized().Render({lang}));
  }
}
BENCHMARK(BM_UncachedLanguageList);

}  // namespace
