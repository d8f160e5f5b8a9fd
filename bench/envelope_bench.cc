// What the service spends on one GET /v1/nodes/current besides the backend
// call: binding the query, converting the backend answer, filling the
// envelope's texts and encoding the JSON.
#include <benchmark/benchmark.h>
#include <google/protobuf/text_format.h>

#include "cmd/qel-bff-api/internal/converter/converter.h"
#include "cmd/qel-bff-api/internal/entity/codes.h"
#include "cmd/qel-bff-api/internal/entity/response.h"
#include "pkg/languages/languages.h"
#include "framework/i18n/i18n.h"
#include "framework/log/process_log.h"
#include "framework/record/bind.h"
#include "framework/record/json.h"

namespace {

namespace pb = ::tovra::qel::cascading;
using namespace qel::app;

void Load() {
  static bool loaded = [] {
    qel::log::SetSink([](std::string_view) {});
    qel::languages::RegisterLanguages();
    (void)qel::i18n::LoadCatalogue("/nonexistent/languages");
    entity::RegisterProgramCodes();
    qel::log::SetSink(nullptr);
    return true;
  }();
  (void)loaded;
}

pb::GetCurrentNodeResponse BackendAnswer() {
  pb::GetCurrentNodeResponse r;
  google::protobuf::TextFormat::ParseFromString(
      R"(node_id: "node-0001" node_detail { id: "node-0001" is_current: true is_root: true
         level: 1 meta { address: "10.0.0.1" name: "root <main>" port: "8080" realm: "a.example" }
         create_at { seconds: 1700000000 } communicate_at { seconds: 1700000300 }
         online_status: true })",
      &r);
  return r;
}

void BM_BindQuery(benchmark::State& state) {
  qel::record::BindInput in{.method = "GET", .query = "details_required=true"};
  for (auto _ : state) {
    types::GetCurrentNodeRequest req;
    benchmark::DoNotOptimize(qel::record::Bind(in, req));
  }
}
BENCHMARK(BM_BindQuery);

void BM_Convert(benchmark::State& state) {
  const pb::GetCurrentNodeResponse r = BackendAnswer();
  for (auto _ : state) {
    types::GetCurrentNodeResponse out{
        .node_id = r.node_id(), .node_detail = converter::ProtoCascadingNode2Api(&r.node_detail())};
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Convert);

void BM_EnvelopeTexts(benchmark::State& state) {
  Load();
  const qel::Context ctx = qel::Context::Background().WithLanguage("");
  for (auto _ : state) {
    entity::CommonResponse c;
    c.ParseError({}).ParseLocale(ctx);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_EnvelopeTexts);

void BM_EncodeAnswer(benchmark::State& state) {
  const pb::GetCurrentNodeResponse r = BackendAnswer();
  const types::GetCurrentNodeResponse data{
      .node_id = r.node_id(), .node_detail = converter::ProtoCascadingNode2Api(&r.node_detail())};
  entity::DataResponse<types::GetCurrentNodeResponse> resp;
  resp.common.message = resp.common.friendly_message = "success";
  resp.data = &data;
  for (auto _ : state) {
    std::string out;
    out.reserve(512);
    qel::record::AppendJson(out, resp);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeAnswer);

}  // namespace
