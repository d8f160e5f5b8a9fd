// What the service spends on an answer besides the backend call: binding the
// query, filling the envelope's texts, and writing the JSON from the
// backend's messages, for GET /v1/nodes/current (one node) and for a page of
// the children view (20 nodes, each beside its contract); then what that
// page costs compressed in each coding at the default levels (with the size
// ratio) and tagged with its ETag.
#include <benchmark/benchmark.h>
#include <google/protobuf/text_format.h>

#include "cmd/qel-bff-api/internal/converter/converter.h"
#include "cmd/qel-bff-api/internal/entity/codes.h"
#include "cmd/qel-bff-api/internal/entity/response.h"
#include "cmd/qel-bff-api/internal/logic/v2/node/node_contract_join.h"
#include "framework/i18n/i18n.h"
#include "framework/log/process_log.h"
#include "framework/record/bind.h"
#include "framework/record/json.h"
#include "framework/record/view.h"
#include "framework/rest/config.h"
#include "framework/rest/middleware/compress.h"
#include "framework/rest/middleware/etag.h"
#include "pkg/languages/languages.h"

namespace {

namespace pb = ::tovra::qel::cascading;
using namespace qel::app;

// The initializer of a function-local static runs once, on the first call, so a benchmark can call
// this on every run and register the languages and program codes a single time.
void Load() {
  static bool loaded = [] {
    // Whatever the loading steps log is discarded here, so it can't mix with the benchmark's own
    // output. The discarding sink is taken out again below, once the codes are registered.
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

// The input is built once outside the loop, while the request is new in each pass, so every bind
// starts from an untouched target instead of one the previous pass filled.
void BM_BindQuery(benchmark::State& state) {
  qel::record::BindInput in{.method = "GET", .query = "details_required=true"};
  for (auto _ : state) {
    types::GetCurrentNodeRequest req;
    benchmark::DoNotOptimize(qel::record::Bind(in, req));
  }
}
BENCHMARK(BM_BindQuery);

void BM_EnvelopeTexts(benchmark::State& state) {
  // Registration has to come before the timing loop, or the first pass would pay for it.
  Load();
  const qel::Context ctx = qel::Context::Background().WithLanguage("");
  for (auto _ : state) {
    entity::CommonResponse c;
    c.ParseError({}).ParseLocale(ctx);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_EnvelopeTexts);

// Writes the envelope with `answer` under `data`, as a route does.
template <class T>
void Encode(benchmark::State& state, const T& answer) {
  entity::DataResponse<T> resp;
  resp.common.message = resp.common.friendly_message = "success";
  // Only the address is stored, so the answer must outlive the loop. Callers pass a temporary,
  // which lives until the call to Encode has returned.
  resp.data = &answer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The string is new in each pass, so its allocation is part of the measured cost. An answer
    // longer than the reserved 512 bytes also pays for growing the string.
    std::string out;
    out.reserve(512);
    qel::record::AppendJson(out, resp);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Each pass writes the same answer, so the last size times the passes is the total: 1000 passes
  // of 600 bytes count as 600000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_EncodeAnswer(benchmark::State& state) {
  Encode(state, qel::record::Own<converter::kGetCurrentNodeView>(BackendAnswer()));
}
BENCHMARK(BM_EncodeAnswer);

// The children view's page: n children, each joined to its contract.
using ChildrenPage = logic::v2::node::JoinedPage<pb::GetCurrentNodeChildrenNodesResponse>;
// The rows hold pointers into the page's own node map and contract list, so they are taken only
// after the first loop has added everything. The page lives on the heap, so handing on the
// unique_ptr leaves those addresses valid.
std::unique_ptr<ChildrenPage> Children(int n) {
  auto page = std::make_unique<ChildrenPage>();
  for (int i = 1; i <= n; ++i) {
    // Starting from 1000 keeps the ids the same length: with n = 20 they run from child-1001 to
    // child-1020.
    const std::string id = "child-" + std::to_string(1000 + i);
    pb::CascadingNode& node = (*page->nodes.mutable_node_details())[id];
    google::protobuf::TextFormat::ParseFromString(
        R"(is_current: false level: 2 parent_node_id: "node-0000" online_status: true
           meta { address: "10.0.0.12" port: "8443" } create_at { seconds: 1700000011 }
           communicate_at { seconds: 1700003611 })",
        &node);
    // These fields are set after the parse because ParseFromString clears the message first.
    // mutable_meta then returns the parsed meta, so its address and port stay beside the name and
    // realm.
    node.set_id(id);
    node.set_contract_id("contract-" + id);
    node.mutable_meta()->set_name("node " + id);
    node.mutable_meta()->set_realm(id + ".example");
    pb::NodeContract& c = *page->contracts.add_contracts();
    c.set_id(node.contract_id());
    c.set_contract_status(pb::COMPLETED);
    c.set_apply_message("apply " + c.id());
    c.set_accept_message("accept " + c.id());
    c.mutable_create_at()->set_seconds(1700000000 + i);
  }
  int i = 0;
  for (const auto& [id, node] : page->nodes.node_details()) {
    page->rows.push_back({.node = &node, .contract = &page->contracts.contracts(i++)});
  }
  page->total = n;
  return page;
}

void BM_EncodeChildrenPage(benchmark::State& state) {
  Encode(state,
         logic::v2::node::JoinedAnswer<types::ListChildrenNodeCascadingInfoResponse,
                                       pb::GetCurrentNodeChildrenNodesResponse>{Children(20)});
}
BENCHMARK(BM_EncodeChildrenPage);

// The children page's envelope as a route sends it.
const std::string& ChildrenJson() {
  // Built on first use and then shared, so the codings and the ETag benchmark all work on the same
  // bytes. Callers fetch it before their loop, which keeps the building out of the timing.
  static const std::string json = [] {
    auto page =
        logic::v2::node::JoinedAnswer<types::ListChildrenNodeCascadingInfoResponse,
                                      pb::GetCurrentNodeChildrenNodesResponse>{Children(20)};
    entity::DataResponse<decltype(page)> resp;
    resp.common.message = resp.common.friendly_message = "success";
    resp.data = &page;
    std::string out;
    qel::record::AppendJson(out, resp);
    return out;
  }();
  return json;
}

// Compressing the page in one coding (the argument) at its default level.
void BM_CompressChildrenPage(benchmark::State& state) {
  using qel::rest::Coding;
  const auto coding = static_cast<Coding>(state.range(0));
  const qel::rest::CompressionConf defaults;
  // Anything other than gzip or brotli takes the zstd level, so another coding registered below
  // needs its own branch here.
  const int64_t level = coding == Coding::kGzip     ? defaults.GzipLevel
                        : coding == Coding::kBrotli ? defaults.BrotliLevel
                                                    : defaults.ZstdLevel;
  const std::string& plain = ChildrenJson();
  // Declared outside the loop because the counters read the size of the last output after it ends.
  std::string out;
  for (auto _ : state) {
    if (!qel::rest::Compress(coding, static_cast<int>(level), plain, out)) {
      // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
      state.SkipWithError("compression failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(std::string(qel::rest::CodingName(coding)));
  state.counters["plain_bytes"] = static_cast<double>(plain.size());
  state.counters["sent_bytes"] = static_cast<double>(out.size());
  // Plain over sent, so higher means smaller output: 10000 bytes sent as 2000 give 5.
  state.counters["ratio"] = static_cast<double>(plain.size()) / static_cast<double>(out.size());
  // The rate counts plain bytes, not compressed ones, so the codings compare on the same input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_CompressChildrenPage)
    ->Arg(static_cast<int>(qel::rest::Coding::kGzip))
    ->Arg(static_cast<int>(qel::rest::Coding::kBrotli))
    ->Arg(static_cast<int>(qel::rest::Coding::kZstd));

// The page's strong ETag: hashing the exact body.
void BM_ETagChildrenPage(benchmark::State& state) {
  const std::string& plain = ChildrenJson();
  for (auto _ : state) benchmark::DoNotOptimize(qel::rest::EntityTag(plain));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_ETagChildrenPage);

}  // namespace
