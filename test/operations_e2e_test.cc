// The service's metrics as operators read them: the exposition passes
// promtool, a real Prometheus scraping the service on loopback counts the
// requests that were sent, and during a backend outage the API codes show it
// and the shipped alert rules (deploy/monitoring) see it; the rules and the
// dashboard name only metrics the service exports.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A query's text as a URL query value.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A real Prometheus on loopback that scrapes the service's metrics every
// second and, given a rules file, evaluates its rules every second; stopped
// when it goes.
class Prometheus {
 public:
  Prometheus(const std::filesystem::path& dir, int metrics_port, const std::string& rules = "")
      : port_(FreeLoopbackPort()), log_((dir / "prometheus.log").string()) {
    std::ofstream config(dir / "prometheus.yml");
    config << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n";
    if (!rules.empty()) config << "rule_files:\n  - " << rules << "\n";
    config << "scrape_configs:\n  - job_name: qel\n    static_configs:\n"
           << "      - targets: ['127.0.0.1:" << metrics_port << "']\n";
    config.close();
    const std::string config_flag = "--config.file=" + (dir / "prometheus.yml").string();
    const std::string data_flag = "--storage.tsdb.path=" + (dir / "tsdb").string();
    const std::string listen_flag = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen(log_.c_str(), "w", stdout);
      std::freopen(log_.c_str(), "a", stderr);
      ::execlp("prometheus", "prometheus", config_flag.c_str(), data_flag.c_str(),
               listen_flag.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  ~Prometheus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }
  const std::string& log() const { return log_; }

  // The result vector of an instant query; empty on failure or no samples.
  boost::json::array Query(std::string_view promql) const {
    auto res = HttpDo(port_, "GET", "/api/v1/query?query=" + QueryEscape(promql), "", {}, 2s);
    if (res.error || res.value.status != 200) return {};
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(res.value.body, ec);
    if (ec) return {};
    return v.at("data").at("result").as_array();
  }
  // The value of a one-sample instant query, or "" while there is none.
  std::string Value(std::string_view promql) const {
    boost::json::array result = Query(promql);
    if (result.size() != 1) return "";
    return std::string(result[0].at("value").as_array()[1].as_string());
  }

 private:
  int port_;
  std::string log_;
  pid_t pid_ = -1;
};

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
  Prometheus prometheus(stack.dir(), metrics_port);
  ASSERT_TRUE(prometheus.started());
  std::string value;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    value = prometheus.Value("qel_http_requests_total{route=\"/v1/nodes/current\"}");
    if (!value.empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(value, std::to_string(kSent)) << "prometheus log: " << prometheus.log();
}

// The metric families a scrape holds, each histogram with its series names.
std::set<std::string> Families(const std::string& exposition) {
  std::set<std::string> names;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string hash, type, name, kind;
    if (!(words >> hash >> type >> name >> kind) || hash != "#" || type != "TYPE") continue;
    names.insert(name);
    if (kind == "histogram") {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) names.insert(name + suffix);
    }
  }
  return names;
}

// The metric names a PromQL text uses: the service's and the process's.
std::vector<std::string> MetricNames(const std::string& promql) {
  static const std::regex kName("\\b(?:qel|process)_[a-z0-9_]+\\b");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(promql.begin(), promql.end(), kName);
       it != std::sregex_iterator(); ++it) {
    names.push_back(it->str());
  }
  return names;
}

// Every "expr" of a Grafana dashboard, and its variables' queries.
void CollectQueries(const boost::json::value& v, std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& [key, value] : *o) {
      if ((key == "expr" || key == "definition") && value.is_string()) {
        out.emplace_back(value.as_string());
      } else {
        CollectQueries(value, out);
      }
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) CollectQueries(e, out);
  }
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value of `series` (name and labels) in `exposition`; -1 when absent.
double Sample(const std::string& exposition, const std::string& series) {
  const size_t at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(exposition.substr(at + series.size() + 2));
}

TEST(OperationsE2eTest, ABackendOutageRaisesCode200009AndTheBackendAlert) {
  ASSERT_EQ(std::system("command -v promtool prometheus >/dev/null 2>&1"), 0)
      << "promtool or prometheus is missing: run scripts/install-deps.sh";
  // Tests run in test/; the shipped files are beside it.
  const std::filesystem::path monitoring =
      std::filesystem::absolute(std::filesystem::path("..") / "deploy" / "monitoring");
  const std::filesystem::path rules = monitoring / "qel-bff-api.rules.yml";
  ASSERT_TRUE(std::filesystem::exists(rules)) << rules;
  const int metrics_port = FreeLoopbackPort();
  StackOptions options;
  // With span export on, the trace families are exported too.
  options.extra_config = "Prometheus:\n  Host: 127.0.0.1\n  Port: " + std::to_string(metrics_port) +
                         "\n  Path: /metrics\nTelemetry:\n  Batcher: file\n  Endpoint: "
                         "spans.jsonl\n";
  auto started = Stack::Start(options);
  ASSERT_FALSE(started.error) << started.error.Text();
  Stack& stack = *started.value;
  auto scrape = [&] {
    auto res = HttpDo(metrics_port, "GET", "/metrics");
    return res.error ? std::string() : res.value.body;
  };
  const std::string target = "/v1/nodes/current?details_required=true";
  const std::string code_200009 =
      "qel_api_answers_total{method=\"GET\",route=\"/v1/nodes/current\",code=\"200009\"}";

  Prometheus prometheus(stack.dir(), metrics_port, rules.string());
  ASSERT_TRUE(prometheus.started());
  // A few good answers, until Prometheus holds them.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(stack.Get(target).value.status, 200u);
  const auto seen_by = std::chrono::steady_clock::now() + 30s;
  while (prometheus.Value("qel_api_answers_total{code=\"0\"}") != "5" &&
         std::chrono::steady_clock::now() < seen_by) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(prometheus.Value("qel_api_answers_total{code=\"0\"}"), "5")
      << "prometheus log: " << prometheus.log();
  const std::string alert = "ALERTS{alertname=\"QelBackendUnavailable\"}";
  EXPECT_TRUE(prometheus.Query(alert).empty());

  // The backend is gone for 30 s while the front end keeps asking.
  ASSERT_FALSE(stack.DropBackend());
  const auto outage = std::chrono::steady_clock::now();
  double at_10s = -1;
  std::string alert_state;
  while (std::chrono::steady_clock::now() - outage < 30s) {
    auto res = stack.Get(target);
    ASSERT_FALSE(res.error) << res.error.Text();
    // Each answer is the envelope with 200009, or the breaker's 503.
    if (res.value.status == 200) {
      EXPECT_EQ(res.value.Json().as_object().at("code").as_int64(), 200009);
    } else {
      EXPECT_EQ(res.value.status, 503u) << res.value.body;
    }
    if (at_10s < 0 && std::chrono::steady_clock::now() - outage >= 10s) {
      at_10s = Sample(scrape(), code_200009);
    }
    if (alert_state.empty()) {
      boost::json::array firing = prometheus.Query(alert);
      if (!firing.empty()) {
        alert_state = firing[0].at("metric").at("alertstate").as_string();
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  const std::string text = scrape();
  ASSERT_FALSE(stack.RestoreBackend());

  // The API-code counter rises through the outage.
  EXPECT_GT(at_10s, 0) << text;
  EXPECT_GT(Sample(text, code_200009), at_10s) << text;
  // Prometheus, scraping the service and evaluating the shipped rules, holds
  // the backend alert (pending for its first minute, then firing).
  EXPECT_TRUE(alert_state == "pending" || alert_state == "firing")
      << "state: '" << alert_state << "', prometheus log: " << prometheus.log();
  const std::string metrics_file = (stack.dir() / "outage-metrics.txt").string();
  std::ofstream(metrics_file) << text;
  EXPECT_EQ(std::system(("promtool check metrics < " + metrics_file).c_str()), 0) << text;

  // The rules and the dashboard name only metrics this exporter writes.
  const std::set<std::string> exported = Families(text);
  ASSERT_TRUE(exported.contains("qel_trace_spans_dropped_total")) << text;
  std::istringstream rule_lines(ReadText(rules));
  int named = 0;
  for (std::string line; std::getline(rule_lines, line);) {
    const size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos && line[first] == '#') continue;
    for (const std::string& name : MetricNames(line)) {
      ++named;
      EXPECT_TRUE(exported.contains(name)) << "the rules name " << name;
    }
  }
  EXPECT_GT(named, 10);
  boost::system::error_code ec;
  const boost::json::value dashboard =
      boost::json::parse(ReadText(monitoring / "qel-bff-api.dashboard.json"), ec);
  ASSERT_FALSE(ec) << "the dashboard is not JSON: " << ec.message();
  std::vector<std::string> queries;
  CollectQueries(dashboard, queries);
  EXPECT_GT(queries.size(), 10u);
  for (const std::string& q : queries) {
    const std::vector<std::string> names = MetricNames(q);
    EXPECT_FALSE(names.empty()) << "a dashboard query names no metric: " << q;
    for (const std::string& name : names) {
      EXPECT_TRUE(exported.contains(name)) << "the dashboard names " << name << " in " << q;
    }
  }
}

}  // namespace
}  // namespace qel::e2e
