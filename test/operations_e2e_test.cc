// The service's metrics as operators read them: the exposition passes
// promtool, and a real Prometheus scraping the service on loopback counts
// the requests that were sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "test/e2e_harness.h"

namespace qel::e2e {
namespace {

using namespace std::chrono_literals;

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The value of a one-sample instant query, or "" while there is none.
std::string QueryValue(int port, const std::string& query) {
  auto res = HttpDo(port, "GET", "/api/v1/query?query=" + query, "", {}, 2s);
  if (res.error || res.value.status != 200) return "";
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(res.value.body, ec);
  if (ec) return "";
  const auto& result = v.at("data").at("result").as_array();
  if (result.size() != 1) return "";
  return std::string(result[0].at("value").as_array()[1].as_string());
}

TEST(OperationsE2eTest, PrometheusScrapesTheRequestCountThatWasSent) {
  ASSERT_EQ(std::system("command -v promtool prometheus >/dev/null 2>&1"), 0)
      << "promtool or prometheus is missing: run scripts/install-deps.sh";
  const int metrics_port = FreeLoopbackPort();
  StackOptions options;
  options.extra_config = "Prometheus:\n  Host: 127.0.0.1\n  Port: " + std::to_string(metrics_port) +
                         "\n  Path: /metrics\n";
  auto started = Stack::Start(options);
  ASSERT_FALSE(started.error) << started.error.Text();
  Stack& stack = *started.value;

  constexpr int kSent = 40;
  for (int i = 0; i < kSent; ++i) {
    auto res = stack.Get("/v1/nodes/current?details_required=true");
    ASSERT_FALSE(res.error) << res.error.Text();
    ASSERT_EQ(res.value.status, 200u);
  }
  ASSERT_EQ(stack.Get("/no/such/route").value.status, 404u);

  // A request is counted once its answer is written, which the client may
  // see first: the last one shows up a moment later.
  const std::string want_route =
      "qel_http_requests_total{method=\"GET\",route=\"/v1/nodes/current\","
      "code=\"200\"} " +
      std::to_string(kSent) + "\n";
  const std::string want_unmatched =
      "qel_http_requests_total{method=\"ANY\",route=\"unmatched\",code=\"404\"} 1\n";
  std::string text;
  for (int i = 0; i < 40; ++i) {
    auto scraped = HttpDo(metrics_port, "GET", "/metrics");
    ASSERT_FALSE(scraped.error) << scraped.error.Text();
    text = scraped.value.body;
    if (text.find(want_unmatched) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(text.find(want_route), std::string::npos) << text;
  EXPECT_NE(text.find(want_unmatched), std::string::npos);
  EXPECT_NE(text.find("qel_backend_calls_total{method=\"/tovra.qel.cascading.CascadingModule/"
                      "GetCurrentNode\",code=\"OK\"} " +
                      std::to_string(kSent)),
            std::string::npos);
  EXPECT_NE(text.find("process_resident_memory_bytes "), std::string::npos);
  const std::string metrics_file = (stack.dir() / "metrics.txt").string();
  std::ofstream(metrics_file) << text;
  EXPECT_EQ(std::system(("promtool check metrics < " + metrics_file).c_str()), 0) << text;

  // A real scrape every second; the query answers once one has landed.
  const int web_port = FreeLoopbackPort();
  std::ofstream(stack.dir() / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n"
      << "scrape_configs:\n  - job_name: qel\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << metrics_port << "']\n";
  const std::string config = (stack.dir() / "prometheus.yml").string();
  const std::string data = (stack.dir() / "tsdb").string();
  const std::string listen = "127.0.0.1:" + std::to_string(web_port);
  const std::string log = (stack.dir() / "prometheus.log").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    ::execlp("prometheus", "prometheus", ("--config.file=" + config).c_str(),
             ("--storage.tsdb.path=" + data).c_str(), ("--web.listen-address=" + listen).c_str(),
             static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  std::string value;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    value =
        QueryValue(web_port, "qel_http_requests_total%7Broute%3D%22%2Fv1%2Fnodes%2Fcurrent%22%7D");
    if (!value.empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(value, std::to_string(kSent)) << "prometheus log: " << log;
}

}  // namespace
}  // namespace qel::e2e
