/*
 * Exercises the log core, the process logger and RotatingFile against real files, in a fresh
 * directory per test. Two tests drive RotatingFile directly with a clock they move by hand; the
 * others go through Configure. Those that read files call Flush or Shutdown first, since a queued
 * line is only sure to be on disk after one of them. The core is shared by the whole process, so
 * TearDown puts it back to console output before the next test starts.
 */
#include "framework/log/core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/log/process_log.h"
#include "framework/log/rotating_file.h"

namespace qel::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A fresh directory per test, removed afterwards.
class LogCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Backup names are made from local time, so the zone is fixed to UTC to get the same names on
    // every machine; tzset makes the C library take up the change.
    setenv("TZ", "UTC0", 1);
    tzset();
    // The process id and the test name keep test runs that share the temporary directory apart.
    dir_ = fs::temp_directory_path() /
           ("qel-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // Back to the console, so nothing later writes through this test's hooks.
    ASSERT_EQ(Configure(CoreOptions{}), "");
    fs::remove_all(dir_);
  }

  // The files of the directory, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    // The iterator gives entries in no particular order, and the tests compare whole lists.
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A file that cannot be opened reads as empty text, just like an empty one.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  CoreOptions Options() {
    CoreOptions o;
    o.dir = dir_.string();
    // The clock may be called on the writer thread while a test moves now_, hence the atomic. It
    // holds `this`, so it must not be called once the fixture is gone.
    o.clock = [this] { return now_.load(); };
    return o;
  }

  fs::path dir_;
  std::atomic<system_clock::time_point> now_{system_clock::from_time_t(1700000000)};  // 2023-11-14
};

TEST_F(LogCoreTest, RotatesDailyAndKeepsBackupsAsAsked) {
  CoreOptions o = Options();
  o.keep_days = 2;
  // The constructor does not touch the disk; the directory has to exist only when Open is called.
  RotatingFile file(dir_.string(), "access.log", o, nullptr);
  fs::create_directories(dir_);
  ASSERT_EQ(file.Open(), "");
  file.Write("day 1\n");
  // Each step enters a new day, so Write first renames the file after the day that ended: "day 3"
  // lands in the backup of the 16th. The backup of the 14th goes on the 17th and that of the 15th
  // on the 18th, each 3 days old by then. The 16th is exactly 2 days old on the 18th and stays.
  for (int day = 2; day <= 5; ++day) {
    now_ = now_.load() + std::chrono::hours(24);
    file.Write("day " + std::to_string(day) + "\n");
  }
  file.Flush();
  // Day 5 is current; days older than two days before it are gone.
  EXPECT_EQ(Files(), (std::vector<std::string>{"access.log", "access.log.2023-11-16",
                                               "access.log.2023-11-17"}));
  EXPECT_EQ(Read("access.log.2023-11-16"), "day 3\n");
  EXPECT_EQ(Read("access.log"), "day 5\n");
}

TEST_F(LogCoreTest, RotatesBySizeKeepsMaxBackupsAndCompresses) {
  CoreOptions o = Options();
  o.rotation = CoreOptions::Rotation::kSize;
  o.max_size_mb = 1;
  o.max_backups = 2;
  o.compress = true;
  fs::create_directories(dir_);
  // With its newline a line takes 307201 bytes: three make 921603, and a fourth would make 1228804
  // and pass the 1048576 of 1 MB.
  const std::string line(300 * 1024, 'x');
  {
    // Declared before the file so that it is destroyed after it: the file keeps a plain pointer to
    // it.
    Compressor compressor;
    RotatingFile file(dir_.string(), "error.log", o, &compressor);
    ASSERT_EQ(file.Open(), "");
    for (int i = 0; i < 16; ++i) {  // 3 lines a file
      now_ = now_.load() + std::chrono::seconds(1);
      file.Write(line + "\n");
    }
    file.Flush();
    // Old backups are removed on the compressor's thread after each compression, so the directory
    // is settled only after this wait.
    compressor.Wait();
  }
  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  EXPECT_EQ(files[0], "error.log");
  EXPECT_EQ(files[1], "error.log.2023-11-14T22-13-33.000.gz");
  EXPECT_EQ(files[2], "error.log.2023-11-14T22-13-36.000.gz");
  EXPECT_LE(fs::file_size(dir_ / "error.log"), 1024u * 1024u);
  // The backup holds the lines that filled it.
  gzFile gz = gzopen((dir_ / files[2]).c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  // There is room for more than four lines, so a backup with one line too many would show as a
  // larger count.
  std::string back(4 * (line.size() + 1) + 10, '\0');
  int n = gzread(gz, back.data(), static_cast<unsigned>(back.size()));
  gzclose(gz);
  EXPECT_EQ(n, static_cast<int>(3 * (line.size() + 1)));
}

TEST_F(LogCoreTest, FilesByChannelNothingLostOnStop) {
  CoreOptions o = Options();
  o.output = CoreOptions::Output::kFile;
  ASSERT_EQ(Configure(o), "");
  // A thousand lines stay below the default queue limit of 65536, so no Emit may fail even if the
  // writer has not run yet.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(Emit(Channel::kInfo, std::to_string(i) + "\n"));
  Emit(Channel::kError, "bad\n");
  Emit(Channel::kStat, "cpu\n");
  // No Flush comes first: Shutdown itself has to write what is still queued before the files are
  // read.
  Shutdown();
  std::string access = Read("access.log");
  EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 1000);
  EXPECT_TRUE(access.ends_with("\n999\n"));
  EXPECT_EQ(Read("error.log"), "bad\n");
  EXPECT_EQ(Read("stat.log"), "cpu\n");
  EXPECT_EQ(Read("severe.log"), "");
}

TEST_F(LogCoreTest, ProcessLinesGoToTheFilesByLevel) {
  CoreOptions o = Options();
  o.output = CoreOptions::Output::kFile;
  ASSERT_EQ(Configure(o), "");
  Info("catalogue loaded", {{"languages", "2"}});
  Warn("backend call retried");
  Error("ping failed");
  Emit(Channel::kInfo, "request\n");
  Shutdown();
  const std::string access = Read("access.log");
  const std::string error = Read("error.log");
  // The line begins with the current date and time, which the test cannot know, so the search
  // starts at the space before the level.
  EXPECT_NE(access.find(" INFO catalogue loaded languages=2\n"), std::string::npos) << access;
  EXPECT_TRUE(access.ends_with("request\n")) << access;
  EXPECT_EQ(error.find("INFO"), std::string::npos) << error;
  EXPECT_NE(error.find(" WARN backend call retried\n"), std::string::npos) << error;
  EXPECT_NE(error.find(" ERROR ping failed\n"), std::string::npos) << error;
  EXPECT_EQ(access.find("WARN"), std::string::npos) << access;
}

// With a JSON file encoding every line of a log file parses as JSON, process
// lines included; the console keeps the plain form.
TEST_F(LogCoreTest, ProcessLinesTakeTheJsonEncodingOfTheFiles) {
  // This setting is shared by the whole process, so the test puts the default back at its end.
  SetFileEncoding({.json = true, .service_name = "svc", .time_format = "2006-01-02 15:04:05"});
  CoreOptions o = Options();
  o.output = CoreOptions::Output::kFile;
  ASSERT_EQ(Configure(o), "");
  Info("load locale file succeed", {{"filename", "en.toml"}});
  // The quote and the newline must be escaped to keep the record on one line. The byte \xff is not
  // valid UTF-8 and is expected back as U+FFFD.
  Warn("backend call retried", {{"method", "/Ping"}, {"error", "say \"no\"\n\xff"}});
  Shutdown();
  const std::string access = Read("access.log");
  const std::string error = Read("error.log");
  ASSERT_TRUE(access.ends_with("\n") && error.ends_with("\n")) << access << error;
  ASSERT_EQ(std::count(access.begin(), access.end(), '\n'), 1) << access;
  ASSERT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  boost::json::object info = boost::json::parse(access).as_object();
  boost::json::object warn = boost::json::parse(error).as_object();
  EXPECT_EQ(info["level"].as_string(), "info");
  EXPECT_EQ(info["content"].as_string(), "load locale file succeed");
  EXPECT_EQ(info["service"].as_string(), "svc");
  EXPECT_EQ(info["filename"].as_string(), "en.toml");
  // 19 is the length of the layout set above. The time comes from the system clock and not from
  // now_, so only its length is checked.
  EXPECT_EQ(info["@timestamp"].as_string().size(), 19u) << access;
  EXPECT_EQ(access.rfind(R"({"@timestamp":")", 0), 0u) << access;
  EXPECT_EQ(warn["level"].as_string(), "warn");
  EXPECT_EQ(warn["method"].as_string(), "/Ping");
  EXPECT_EQ(warn["error"].as_string(), "say \"no\"\n\xef\xbf\xbd");

  ASSERT_EQ(Configure(CoreOptions{}), "");
  // The encoding is still JSON here, but console output takes the plain form. The first 19
  // characters, a date and time such as 2006/01/02 15:04:05, are skipped.
  EXPECT_EQ(FinishedLine(Level::kInfo, "ping", {{"a", "b c"}}).substr(19),
            " INFO ping a=\"b c\"\n");
  SetFileEncoding({});
}

// Lines for standard output stay there in file mode and keep their order.
TEST_F(LogCoreTest, PrintLineWritesStandardOutputInEveryMode) {
  CoreOptions o = Options();
  o.output = CoreOptions::Output::kFile;
  ASSERT_EQ(Configure(o), "");
  fs::create_directories(dir_);
  // Text already buffered for the real standard output goes out first, or it would end up in the
  // test's file.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  ::dup2(out, STDOUT_FILENO);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(PrintLine("line " + std::to_string(i)));
  Emit(Channel::kInfo, "request\n");
  // The lines must be written before descriptor 1 is pointed back, or late ones would miss the
  // file.
  Flush();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(out);
  std::string want;
  for (int i = 0; i < 100; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(Read("stdout"), want);
  EXPECT_EQ(Read("access.log"), "request\n");
}

TEST_F(LogCoreTest, FullQueueDropsAndCountsWithoutWaiting) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  CoreOptions o = Options();
  o.output = CoreOptions::Output::kFile;
  o.queue_lines = 4;
  // Stops the writer at the start of a batch and tells the test so. `release` stays true once set,
  // so later batches pass without waiting.
  o.before_batch = [&] {
    std::unique_lock<std::mutex> lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  ASSERT_EQ(Configure(o), "");
  // The counter runs for the whole process and earlier tests may have raised it, so only the
  // difference is checked.
  const uint64_t before = DroppedLines();
  ASSERT_TRUE(Emit(Channel::kInfo, "first\n"));
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return held; });  // the writer holds "first"
  }
  int accepted = 0;
  // "first" has already left the queue and takes no place in it, so four of these ten fill
  // queue_lines and six are refused.
  for (int i = 0; i < 10; ++i) accepted += Emit(Channel::kInfo, "more\n") ? 1 : 0;
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(DroppedLines() - before, 6u);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  Flush();
  EXPECT_EQ(Read("access.log"), "first\nmore\nmore\nmore\nmore\n");
}

// Lines that keep coming are written together: the writer does not wake and
// write once per line (which costs a thread switch per request under load).
TEST_F(LogCoreTest, LinesThatKeepComingShareWrites) {
  std::atomic<int> batches{0};
  CoreOptions o = Options();
  o.output = CoreOptions::Output::kFile;
  o.before_batch = [&] { batches.fetch_add(1); };
  ASSERT_EQ(Configure(o), "");
  const int before = batches.load();
  // One batch per line would count 200; staying below 50 means more than four lines a batch on
  // average.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(Emit(Channel::kInfo, std::to_string(i) + "\n"));
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  Flush();
  std::string access = Read("access.log");
  EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 200);
  EXPECT_LT(batches.load() - before, 50);
}

TEST_F(LogCoreTest, RefusesADirectoryThatCannotBeMade) {
  fs::create_directories(dir_);
  // A plain file stands where the path needs a directory, so "file/logs" cannot be created and the
  // system's reason ends the error text.
  std::ofstream(dir_ / "file") << "x";
  CoreOptions o = Options();
  o.output = CoreOptions::Output::kFile;
  o.dir = (dir_ / "file" / "logs").string();
  EXPECT_EQ(Configure(o), "cannot create the log directory " + o.dir + ": Not a directory");
}

}  // namespace
}  // namespace qel::log
