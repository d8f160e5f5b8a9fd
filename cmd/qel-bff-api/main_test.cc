// Runs the built qel-bff-api binary as a process: configuration failures,
// the command line, the start-up line and the stop on SIGTERM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A free port on loopback, found by binding to port 0.
// A port free on every address: the service binds the wildcard address in
// one test, and a port the system picks for 127.0.0.1 alone may still be held
// there by a closed connection waiting out its time.
int FreePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  return a.local_endpoint().port();
}

class Process {
 public:
  Process(const std::string& dir, std::vector<std::string> args) : dir_(dir) {
    out_ = dir + "/stdout";
    err_ = dir + "/stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(dir.c_str());
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv;
      std::string binary = QEL_BFF_API_BINARY;
      argv.push_back(binary.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  // The exit status, or -1 when it did not end by itself within `limit`.
  int Wait(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  std::string dir_, out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() /
            ("main_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::filesystem::create_directories(dir_ + "/etc");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteConfig(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }

  static std::string Config(int port, const std::string& extra = "") {
    return "Name: qel-bff-api\nHost: 127.0.0.1\nPort: " + std::to_string(port) +
           "\nLog:\n  Encoding: plain\n" +
           // The diagnostics port is fixed by default: tests running at once would share it.
           "DevServer:\n  Enabled: false\n" + extra +
           "cascading-grpc:\n  name: cascading\n  target: 127.0.0.1:1\n  insecure: true\n"
           "  retry:\n    retries: 1\n    interval: 10ms\n"
           "  MaxCallRecvMsgSize: 1048576\n  MaxCallSendMsgSize: 1048576\nlang: en\n";
  }

  std::string dir_;
};

TEST_F(MainTest, RefusesBadConfigurationWithTheErrorLine) {
  std::string no_lang = Config(1);
  no_lang.erase(no_lang.find("lang: en\n"));
  WriteConfig("nolang.yaml", no_lang);
  std::filesystem::create_directory(dir_ + "/dir.yaml");
  WriteConfig("tls.yaml", Config(1, "CertFile: c.pem\nKeyFile: k.pem\n"));
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"-f", "settings.ini"},
       "error: config file settings.ini, unrecognized file type: settings.ini"},
      {{"-f", "nolang.yaml"}, "error: config file nolang.yaml, field \"lang\" is not set"},
      {{"-f=missing.json"},
       "error: config file missing.json, open missing.json: no such file or directory"},
      {{"--f", "dir.yaml"}, "error: config file dir.yaml, read dir.yaml: is a directory"},
      // Without -f the default file is read.
      {{},
       "error: config file etc/qelbffapiservice.yaml, open etc/qelbffapiservice.yaml: no such "
       "file or directory"},
      {{"-f", "tls.yaml"},
       "HTTPS not started: certificate file: open c.pem: no such file or directory"},
  };
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Process p(dir_, c.args);
    EXPECT_EQ(p.Wait(), 1);
    std::string err = p.Stderr();
    EXPECT_TRUE(std::regex_search(err, stamp)) << err;
    EXPECT_NE(err.find(c.text + "\n"), std::string::npos) << err;
    EXPECT_EQ(p.Stdout(), "");
  }
}

// With log files a start that ends in a fatal line still says why on
// standard error; the file gets the line in its own (JSON) encoding.
TEST_F(MainTest, FatalStartWithLogFilesSaysWhyOnStandardError) {
  std::string config = Config(FreePort());
  const auto change = [&](const std::string& from, const std::string& to) {
    config.replace(config.find(from), from.size(), to);
  };
  change("  Encoding: plain\n", "  Mode: file\n  Path: logs\n");
  change("insecure: true", "insecure: false\n  CaFile: missing-ca.pem");
  WriteConfig("files.yaml", config);
  Process p(dir_, {"-f", "files.yaml"});
  EXPECT_EQ(p.Wait(), 1);
  const std::string err = p.Stderr();
  // Lines of the catalogue loading come before it, while the log is still the console.
  const std::regex fatal(
      R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ERROR new cascading grpc client failed\n)");
  EXPECT_TRUE(std::regex_search(err, fatal)) << err;
  const std::string error_log = ReadFile(dir_ + "/logs/error.log");
  EXPECT_TRUE(error_log.starts_with(R"({"@timestamp":")")) << error_log;
  EXPECT_NE(error_log.find(R"("level":"error","content":"new cascading grpc client failed",)"
                           R"("service":"qel-bff-api"})"),
            std::string::npos)
      << error_log;
  EXPECT_EQ(p.Stdout(), "");
}

TEST_F(MainTest, ReadsOnlyTheOneOption) {
  Process help(dir_, {"-h"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Stderr().find("  -f string\n    \tthe config file (default "
                               "\"etc/qelbffapiservice.yaml\")\n"),
            std::string::npos);
  Process unknown(dir_, {"-x"});
  EXPECT_EQ(unknown.Wait(), 2);
  EXPECT_NE(unknown.Stderr().find("flag provided but not defined: -x\n"), std::string::npos);
}

TEST_F(MainTest, ServesAndStopsOnSigterm) {
  int port = FreePort();
  WriteConfig("etc/qelbffapiservice.yaml", Config(port));
  Process p(dir_, {});
  const std::string line = "Starting server at 127.0.0.1:" + std::to_string(port) + "...\n";
  for (int i = 0; i < 500 && p.Stdout().find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(p.Stdout().find(line), std::string::npos) << p.Stderr();

  // The route table is registered: a known path asked with another method is 405.
  const std::pair<std::string, std::string> asks[] = {{"/v3/none", "404 Not Found"},
                                                      {"/v1/node", "405 Method Not Allowed"}};
  for (const auto& [target, status] : asks) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    asio::write(
        s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    std::string answer;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(answer), ec);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 " + status);
  }
  // The access lines reach the output in a batch of their own; the second
  // instance below writes to the same files.
  for (int i = 0; i < 500 && p.Stdout().find("[HTTP] 405") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }

  // A second instance on the same port cannot listen and says so.
  Process second(dir_, {});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("listen tcp 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << second.Stderr();
  EXPECT_EQ(second.Stdout(), "");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

TEST_F(MainTest, StopsOnSigint) {
  int port = FreePort();
  WriteConfig("c.json",
              "{\"Name\":\"a\",\"Port\":" + std::to_string(port) +
                  ",\"DevServer\":{\"Enabled\":false},\"cascading-grpc\":{\"name\":\"c\","
                  "\"target\":\"127.0.0.1:1\",\"insecure\":true,"
                  "\"retry\":{\"retries\":1,\"interval\":\"1s\"},\"MaxCallRecvMsgSize\":1,"
                  "\"MaxCallSendMsgSize\":1},\"lang\":\"en\"}");
  Process p(dir_, {"-f", "c.json"});
  const std::string line = "Starting server at 0.0.0.0:" + std::to_string(port) + "...\n";
  for (int i = 0; i < 500 && p.Stdout() != line; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(p.Stdout(), line);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
