// The upload probe through the real service: multipart bodies over HTTP,
// files stored under the service's ./uploads, answers always "ok".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e_harness.h"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Body writes this between the parts and the Content-Type header announces it; parsing depends on
// both being the same.
constexpr std::string_view kBoundary = "----probe7MA4YWxkTrZu0gW";

struct Upload {
  std::string field;
  std::string filename;  // empty: a plain value
  std::string content;
};

// Builds the multipart text by hand: a delimiter line, the disposition header, a blank line, the
// content and a CRLF for each part. With close false the final delimiter is left out, and the body
// stays unfinished.
std::string Body(const std::vector<Upload>& parts, bool close = true) {
  std::string out;
  for (const Upload& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.field +
           "\"";
    // The name goes in without escaping, so tests can send separators, control bytes and invalid
    // UTF-8 just as they are.
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n\r\n" + p.content + "\r\n";
  }
  if (close) out += "--" + std::string(kBoundary) + "--\r\n";
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// All tests share one running stack, so stored files pile up from test to test. Send therefore
// compares the files before and after its own request and does not count them all.
class UploadProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StackOptions options;
    options.log_level = "debug";
    // 4 MiB: above the 1.5 MiB upload that must be stored, and one byte below the content that
    // must be refused.
    options.max_bytes = 4194304;
    auto started = Stack::Start(options);
    ASSERT_FALSE(started.error) << started.error.Text();
    // Ownership moves to the static pointer, and TearDownTestSuite deletes it. After a failed
    // start the pointer is still null, and deleting null does nothing.
    stack_ = started.value.release();
  }
  static void TearDownTestSuite() { delete stack_; }

  // Where `text` stands in the service log, once there.
  static size_t LogSoon(std::string_view text) { return stack_->ServiceLogWith(text).find(text); }
  // Every file below the stack's directory, outside its logs.
  static std::set<fs::path> AllFiles() {
    std::set<fs::path> out;
    // Walks the whole stack directory and not just uploads, so a file written to the wrong place
    // below it is noticed too.
    for (const auto& e : fs::recursive_directory_iterator(stack_->dir())) {
      if (e.is_regular_file() && e.path().extension() != ".log") out.insert(e.path());
    }
    return out;
  }
  // Sends `body` and gives the files it added.
  static std::vector<fs::path> Send(const std::string& body,
                                    std::string content_type = "multipart/form-data; boundary=" +
                                                               std::string(kBoundary)) {
    const std::set<fs::path> before = AllFiles();
    auto r =
        stack_->Request("POST", "/v2/process/formdata", body, {{"Content-Type", content_type}});
    // EXPECT and not ASSERT, because a fatal assertion can only return from a void function. These
    // checks hold for broken bodies as well: the answer is 200 and "ok" whatever was stored.
    EXPECT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(r.value.status, 200u);
    EXPECT_EQ(r.value.body, "ok");
    EXPECT_EQ(r.value.Header("Content-Type"), "application/json");
    std::vector<fs::path> added;
    for (const fs::path& p : AllFiles()) {
      if (!before.count(p)) added.push_back(p);
    }
    return added;
  }
  static fs::path Uploads() { return stack_->dir() / "uploads"; }

  static inline Stack* stack_ = nullptr;
};

TEST_F(UploadProbeTest, StoresFirstFileOfEachFieldUnderAClockName) {
  // 1,572,871 bytes, more than 1 MiB but within the limit of max_bytes.
  const std::string big(1536 * 1024 + 7, 'b');
  struct Case {
    std::string name;
    std::vector<Upload> parts;
    std::string want_ext;  // of the one stored file; "none" when nothing is stored
    std::string want_content;
    std::string want_log;
  };
  // An empty want_ext still expects a stored file, only one without an extension, as for README;
  // "none" expects no file. The s suffix on the gzip bytes keeps their NUL, where a plain literal
  // would end.
  const Case cases[] = {
      {"small text file",
       {{"note", "", "a value"}, {"f", "hello.txt", "hello there\n"}},
       ".txt",
       "hello there\n",
       "detected content type:text/plain; charset=utf-8"},
      {"tar.gz",
       {{"f", "report.tar.gz", "\x1f\x8b\x08\x00rest"s}},
       ".gz",
       "\x1f\x8b\x08\x00rest"s,
       "detected content type:application/x-gzip"},
      {"name without a dot", {{"f", "README", "read me"}}, "", "read me", ""},
      {"two files under one field",
       {{"f", "one.txt", "first"}, {"f", "two.txt", "second"}},
       ".txt",
       "first",
       ""},
      {"larger than the 1 MiB in memory", {{"f", "big.bin", big}}, ".bin", big, ""},
      {"empty file", {{"f", "empty.txt", ""}}, "none", "", "read the upload failed, err:EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> added = Send(Body(c.parts));
    if (c.want_ext == "none") {
      EXPECT_TRUE(added.empty());
    } else {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0].parent_path(), Uploads());
      const std::string stem = added[0].filename().string();
      // Despite its name, stem is the full file name. Taking want_ext off its end must leave
      // digits alone: for report.tar.gz only ".gz" is taken off, so a kept ".tar" would fail the
      // check.
      const std::string digits = stem.substr(0, stem.size() - c.want_ext.size());
      EXPECT_EQ(stem.substr(digits.size()), c.want_ext);
      EXPECT_FALSE(digits.empty());
      EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), ::isdigit)) << stem;
      // EXPECT_TRUE on the comparison keeps the large content out of the failure message.
      EXPECT_TRUE(ReadFile(added[0]) == c.want_content);
    }
    if (!c.want_log.empty()) {
      EXPECT_NE(LogSoon(c.want_log), std::string::npos);
    }
  }
  EXPECT_NE(LogSoon("form field:\"note\" values:[a value]"), std::string::npos);
}

TEST_F(UploadProbeTest, BrokenBodiesAnswerOkAndStoreNothing) {
  EXPECT_TRUE(Send("{\"not\":\"multipart\"}", "application/json").empty());
  EXPECT_NE(LogSoon("request Content-Type isn't multipart/form-data"), std::string::npos);
  std::string truncated = Body({{"f", "cut.txt", "never finished"}}, false);
  // Cuts "shed" and the CRLF, so the body breaks off inside the content, at "never fini".
  truncated.resize(truncated.size() - 6);
  EXPECT_TRUE(Send(truncated).empty());
  EXPECT_NE(LogSoon("multipart: unexpected end of body"), std::string::npos);
}

TEST_F(UploadProbeTest, HostileNamesNeverLeaveUploads) {
  // Parent steps with either slash, an absolute path, bare dots, control bytes and invalid UTF-8.
  const std::string names[] = {
      "../../escape.txt", "/etc/evil.conf",      "..\\..\\win.ini", "..",
      "dir/../../x.sh",   "ctl\x01\x7f.t\x01xt", "a.txt/..",        "\xff\xfe.bin"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::vector<fs::path> added = Send(Body({{"f", name, "x"}}));
    // A hostile name is not refused: its file is still stored, once. A file written outside the
    // stack directory would make this 0.
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].parent_path(), Uploads());
  }
}

TEST_F(UploadProbeTest, BodyOverMaxBytesIsRefused) {
  // Calls Request directly because Send expects a 200. The content alone is 4,194,305 bytes, one
  // over max_bytes, before the part's headers are added.
  auto r = stack_->Request(
      "POST", "/v2/process/formdata",
      Body({{"f", "huge.bin", std::string(4 * 1024 * 1024 + 1, 'h')}}),
      {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}});
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.value.status, 413u);
}

}  // namespace
}  // namespace qel::e2e
