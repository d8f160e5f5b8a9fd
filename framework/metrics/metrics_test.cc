/*
 * Feeds the metric types known observations and searches the rendered text for exact lines. The
 * concurrent tests update one object from four threads, join them and only then render, so the
 * expected totals are exact. The last test renders the process-wide registry and hands its text to
 * promtool, which has to be installed.
 */
#include "framework/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qel::metrics {
namespace {

using namespace std::chrono_literals;

TEST(MetricsTest, HistogramIsCumulativeWithSumAndCount) {
  Histogram h;
  // 500us counts from the 0.001 bucket, each 3ms from 0.005, and 20s lies above the last bound, so
  // it shows only in +Inf. Buckets are cumulative, hence 1, 1, 3, still 3 at 10, and 4 at +Inf.
  // The sum is 0.0005 + 0.003 + 0.003 + 20 = 20.0065.
  h.Observe(500us);
  h.Observe(3ms);
  h.Observe(3ms);
  h.Observe(20s);
  std::string out;
  h.Render(out, "x_seconds", "route=\"/a\"");
  EXPECT_NE(out.find("x_seconds_bucket{route=\"/a\",le=\"0.001\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_bucket{route=\"/a\",le=\"0.0025\"} 1\n"), std::string::npos);
  EXPECT_NE(out.find("x_seconds_bucket{route=\"/a\",le=\"0.005\"} 3\n"), std::string::npos);
  EXPECT_NE(out.find("x_seconds_bucket{route=\"/a\",le=\"10\"} 3\n"), std::string::npos);
  EXPECT_NE(out.find("x_seconds_bucket{route=\"/a\",le=\"+Inf\"} 4\n"), std::string::npos);
  EXPECT_NE(out.find("x_seconds_sum{route=\"/a\"} 20.0065\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_count{route=\"/a\"} 4\n"), std::string::npos);
}

TEST(MetricsTest, BackendCallsByMethodAndCodeFromManyThreads) {
  BackendMetrics b;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        b.Observe("/pkg.Svc/Get", 0, 1ms);
        b.Observe(i % 2 ? "/pkg.Svc/Put" : "/pkg.Svc/Del", 14, 1ms);
      }
      b.Retry("/pkg.Svc/Get");
    });
  }
  for (auto& t : threads) t.join();
  std::string out;
  b.Render(out);
  EXPECT_NE(out.find("qel_backend_calls_total{method=\"/pkg.Svc/Get\",code=\"OK\"} 4000\n"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("qel_backend_calls_total{method=\"/pkg.Svc/Put\",code=\"UNAVAILABLE\"} 2000\n"),
      std::string::npos);
  EXPECT_NE(out.find("qel_backend_retries_total{method=\"/pkg.Svc/Get\"} 4\n"), std::string::npos);
  EXPECT_NE(out.find("qel_backend_call_duration_seconds_count{method=\"/pkg.Svc/Del\"} 2000\n"),
            std::string::npos);
}

TEST(MetricsTest, RouteRequestsByStatusAndApiCodeFromManyThreads) {
  RouteMetrics r("GET", "/v1/nodes/:id");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Code 0 is an answer like any other; 200009 comes with status 200.
        if (i % 4 == 0) {
          // True for 250 values of i per thread, so 503 gets 1000 in all. The rest give 1000 of
          // code 200009 and 2000 of code 0, all with status 200.
          r.Observe(503, 503, 1ms);
        } else {
          r.Observe(200, i % 4 == 1 ? 200009 : 0, 1ms);
        }
      }
    });
  }
  // Joining first means 200 and 503, and the codes 0, 503 and 200009, hold their slots before the
  // loops below fill the tables; otherwise the keys that end in "other" could vary.
  for (auto& t : threads) t.join();
  // Past the tables (16 statuses, 32 API codes): "other".
  for (int s = 1; s <= 20; ++s) r.Observe(300 + s, 300 + s, 1ms);
  // Brings status 200 to 3000 + 40 and the latency count to 4000 + 20 + 40. Of the 16 status
  // slots, 200 and 503 leave 14 for 301 to 314, so 315 to 320 make the 6 under "other".
  for (int c = 1; c <= 40; ++c) r.Observe(200, 100000 + c, 1ms);
  std::string out;
  r.RenderCounts(out);
  r.RenderLatency(out);
  r.RenderApiCodes(out);
  const std::string labels = "method=\"GET\",route=\"/v1/nodes/:id\"";
  EXPECT_NE(out.find("qel_http_requests_total{" + labels + ",code=\"200\"} 3040\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("qel_http_requests_total{" + labels + ",code=\"503\"} 1000\n"),
            std::string::npos);
  EXPECT_NE(out.find("qel_http_requests_total{" + labels + ",code=\"314\"} 1\n"),
            std::string::npos);
  EXPECT_NE(out.find("qel_http_requests_total{" + labels + ",code=\"other\"} 6\n"),
            std::string::npos);
  EXPECT_NE(out.find("qel_http_request_duration_seconds_count{" + labels + "} 4060\n"),
            std::string::npos);
  // Ascending: 0 first, then the statuses that stand in for codes, then
  // the learnt API codes, then "other".
  const std::string api = "qel_api_answers_total{" + labels + ",code=";
  const size_t zero = out.find(api + "\"0\"} 2000\n");
  EXPECT_NE(zero, std::string::npos) << out;
  EXPECT_LT(zero, out.find(api + "\"503\"} 1000\n"));
  EXPECT_NE(out.find(api + "\"200009\"} 1000\n"), std::string::npos);
  // 3 learnt above, 20 statuses, 9 of the 40 codes; the rest is "other".
  EXPECT_NE(out.find(api + "\"100009\"} 1\n"), std::string::npos);
  EXPECT_EQ(out.find(api + "\"100010\"}"), std::string::npos);
  EXPECT_NE(out.find(api + "\"other\"} 31\n"), std::string::npos);
}

// The whole exposition passes Prometheus's own checker, when it is installed.
TEST(MetricsTest, ExpositionPassesPromtool) {
  ASSERT_EQ(std::system("command -v promtool >/dev/null 2>&1"), 0)
      << "promtool is missing: run scripts/install-deps.sh";
  Registry& r = Default();
  r.backend.Observe("/a.B/C", 0, 2ms);
  r.shed.Add();
  // The registry outlives this test, so the renderer is keyed by `this` and removed once the text
  // is taken; left in place, it would add its family to later scrapes.
  r.Add(this, [](std::string& out) {
    AppendHeader(out, "qel_test_total", "counter", "A test family.");
    out += "qel_test_total{route=";
    AppendLabelValue(out, "/v1/x/:id \"q\"\\");
    out += "} 3\n";
  });
  const std::string text = r.Render();
  r.Remove(this);
  const std::string path = ::testing::TempDir() + "/metrics.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << text;
  EXPECT_EQ(std::system(("promtool check metrics < " + path).c_str()), 0) << text;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qel::metrics
