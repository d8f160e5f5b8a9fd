/*
 * Checks the configuration loader by its visible results: the filled record or the exact error
 * text. The fixture writes small files into a directory of its own, loads them through one shared
 * schema and deletes them afterwards. Schema rules that need no file are tested by handing JSON
 * values straight to Read, and the duration functions are called directly. A Schema must be
 * complete before its first Read, so each test declares its keys first.
 */
#include "framework/conf/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace qel::conf {
namespace {

using errors::Error;
using namespace std::chrono_literals;

// Joined to Sample with Inline, so a file gives host and port at its top level and error texts
// name them without a prefix.
struct Inner {
  std::string Host;
  int64_t Port = 0;
};

struct Limits {
  int64_t Count = 0;
  std::string Level;
};

struct Item {
  std::string Id;
};

// Between them, the members reach each ReadValue overload as well as the inline, block and list
// kinds. The initial values matter for optional keys: a file without "on" leaves On false.
struct Sample {
  Inner Embedded;
  std::string Name;
  Limits Limit;
  std::chrono::nanoseconds Every{};
  double Ratio = 0;
  bool On = false;
  std::vector<std::string> Paths;
  std::map<std::string, std::string> Headers;
  std::vector<Item> Items;
};

const Schema<Sample>& SampleSchema() {
  // The inner schemas are locals of the lambda. Block, Inline and List keep a shared_ptr to their
  // records, so those records outlive the lambda.
  static const Schema<Sample> schema = [] {
    Schema<Inner> inner;
    inner.Field("host", &Inner::Host, Default("0.0.0.0"))
        .Field("port", &Inner::Port, Required().InRange("[1:65535]"));
    Schema<Limits> limits;
    // Keys match without regard to case, but errors show the spelling declared here: a file's
    // "count" is reported as "limit.Count". The range is half open, so 99 passes and 100 is
    // refused.
    limits.Field("Count", &Limits::Count, Default("10").InRange("[0:100)"))
        .Field("Level", &Limits::Level, Default("info").OneOf({"debug", "info"}));
    Schema<Item> item;
    item.Field("id", &Item::Id);
    Schema<Sample> s;
    // The limit block carries the Required tag by default, yet a file may omit it because both of
    // its keys have defaults. The port key has none, so leaving it out fails the load.
    s.Inline(&Sample::Embedded, inner)
        .Field("name", &Sample::Name)
        .Block("limit", &Sample::Limit, limits)
        .Field("every", &Sample::Every, Default("1m").Positive())
        .Field("ratio", &Sample::Ratio, Default("0.5"))
        .Field("on", &Sample::On, Optional())
        .Field("paths", &Sample::Paths, Optional())
        .Field("headers", &Sample::Headers, Optional())
        .List("items", &Sample::Items, item, Optional());
    return s;
  }();
  return schema;
}

class ConfFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs that happen at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("conf_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the caller loads it.
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ConfFileTest, ReadsEveryFormatIntoTheSameRecord) {
  // The entries vary key case, quoting, flow and block style, and extension case, but describe the
  // same values. None sets host or level, so those two must come from the defaults.
  const std::pair<std::string, std::string> files[] = {
      {"a.yaml",
       "PORT: 8080\nName: svc\nlimit:\n  count: 5\nevery: 1h30m\nratio: 2\non: true\n"
       "paths: [/a, /b]\nheaders: {x: \"1\"}\nitems:\n  - ID: one\n"},
      {"a.YML",
       "port: 8080\nname: 'svc'\nLimit: {Count: 5}\nevery: 1h30m\nratio: 2.0\non: True\n"
       "paths:\n  - /a\n  - /b\nheaders:\n  x: '1'\nitems: [{id: one}]\n"},
      {"a.json",
       R"({"Port":8080,"NAME":"svc","limit":{"count":5},"every":"1h30m","ratio":2,"on":true,)"
       R"("paths":["/a","/b"],"headers":{"x":"1"},"items":[{"id":"one"}]})"},
      {"a.Toml",
       "port = 8080\nname = \"svc\"\nevery = \"1h30m\"\nratio = 2.0\non = true\n"
       "paths = [\"/a\", \"/b\"]\nheaders = { x = \"1\" }\n"
       "[limit]\ncount = 5\n[[items]]\nid = \"one\"\n"},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    // A fresh record for each file, so a value left by the previous format cannot hide a key that
    // was not read.
    Sample s;
    Error e = Load(Write(name, text), s, SampleSchema());
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(s.Embedded.Host, "0.0.0.0");
    EXPECT_EQ(s.Embedded.Port, 8080);
    EXPECT_EQ(s.Name, "svc");
    EXPECT_EQ(s.Limit.Count, 5);
    EXPECT_EQ(s.Limit.Level, "info");
    EXPECT_EQ(s.Every, 90min);
    // Some files write 2 and others 2.0; a number member takes an integer too.
    EXPECT_EQ(s.Ratio, 2.0);
    EXPECT_TRUE(s.On);
    EXPECT_EQ(s.Paths, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(s.Headers, (std::map<std::string, std::string>{{"x", "1"}}));
    ASSERT_EQ(s.Items.size(), 1u);
    EXPECT_EQ(s.Items[0].Id, "one");
  }
}

TEST_F(ConfFileTest, RefusesBadFilesAndValues) {
  std::string dir = dir_.string();
  // Write runs while the array is being built, so the files exist before the loop starts. Only
  // missing.yaml is named without being written.
  const std::pair<std::string, std::string> cases[] = {
      {Write("x.ini", "port=1"), "unrecognized file type: " + dir + "/x.ini"},
      {dir + "/missing.yaml", "open " + dir + "/missing.yaml: no such file or directory"},
      {Write("empty.json", " \n"), "read " + dir + "/empty.json: the file is empty"},
      {Write("bad.json", "{\"port\": 1,\n}"), "json: syntax error at line 2"},
      {Write("bad.yaml", "port: [1\nname: x\n"), "yaml: line"},
      {Write("bad.toml", "port = \n"), "toml: line 1"},
      {Write("list.yaml", "- 1\n- 2\n"), "type mismatch: the top level must be a mapping of keys"},
      {Write("noport.yaml", "name: a\n"), "field \"port\" is not set"},
      {Write("port0.yaml", "port: 0\nname: a\n"),
       "error: value \"0\" of field \"port\" is not in range \"[1:65535]\""},
      {Write("count.yaml", "port: 1\nname: a\nlimit: {count: 100}\n"),
       "error: value \"100\" of field \"limit.Count\" is not in range \"[0:100)\""},
      {Write("level.yaml", "port: 1\nname: a\nlimit: {level: warn}\n"),
       "error: value \"warn\" is not defined in options \"[debug info]\""},
      {Write("name.yaml", "port: 1\nname: 12\n"),
       "type mismatch for field \"name\", expect a string"},
      {Write("quoted.yaml", "port: '1'\nname: a\n"),
       "type mismatch for field \"port\", expect an integer"},
      {Write("on.json", R"({"port":1,"name":"a","on":"yes"})"),
       "type mismatch for field \"on\", expect a boolean"},
      {Write("every.yaml", "port: 1\nname: a\nevery: 10\n"),
       "type mismatch for field \"every\", expect a duration text such as \"10s\""},
      {Write("every2.yaml", "port: 1\nname: a\nevery: 10x\n"),
       "field \"every\": unknown unit \"x\" in duration \"10x\""},
      {Write("every3.yaml", "port: 1\nname: a\nevery: 0s\n"),
       "error: value \"0s\" of field \"every\" must be positive"},
      {Write("items.yaml", "port: 1\nname: a\nitems: [{}]\n"), "field \"items[0].id\" is not set"},
      {Write("dup.json", R"({"port":1,"Port":2,"name":"a"})"),
       "key \"Port\" is set more than once"},
      {Write("block.yaml", "port: 1\nname: a\nlimit: 3\n"),
       "type mismatch for field \"limit\", expect a mapping"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    Sample s;
    Error e = Load(path, s, SampleSchema());
    ASSERT_TRUE(e);
    // Only the start of the text is compared, so entries such as "yaml: line" do not depend on the
    // parser's own wording. A message shorter than the expected one still fails.
    EXPECT_EQ(e.Text().substr(0, want.size()), want) << e.Text();
  }
}

TEST_F(ConfFileTest, RefusesUnreadableFilesDirectoriesAndDevices) {
  // The name ends in .yaml so that the load gets past the extension check and fails on the
  // directory itself.
  std::filesystem::create_directory(dir_ / "d.yaml");
  Sample s;
  EXPECT_EQ(Load((dir_ / "d.yaml").string(), s, SampleSchema()).Text(),
            "read " + (dir_ / "d.yaml").string() + ": is a directory");
  if (::geteuid() != 0) {  // root reads the file anyway
    std::string locked = Write("locked.toml", "port = 1");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_EQ(Load(locked, s, SampleSchema()).Text(), "open " + locked + ": permission denied");
  }
  // Nothing ever opens the writing end, so a plain blocking open would hang the test here instead
  // of returning an error.
  ASSERT_EQ(::mkfifo((dir_ / "f.json").c_str(), 0600), 0);
  EXPECT_EQ(Load((dir_ / "f.json").string(), s, SampleSchema()).Text(),
            "read " + (dir_ / "f.json").string() + ": not a regular file");
}

TEST(ConfSchemaTest, YamlScalarsResolveLikeJson) {
  struct Values {
    std::string Text;
    int64_t Big = 0;
    double Real = 0;
    // Starts true, so a false result can only come from the file's FALSE.
    bool Flag = true;
  };
  Schema<Values> schema;
  schema.Field("text", &Values::Text)
      .Field("big", &Values::Big)
      .Field("real", &Values::Real)
      .Field("flag", &Values::Flag, Optional());
  const std::string dir = std::filesystem::temp_directory_path().string();
  std::string path = dir + "/conf_test_scalars_" + std::to_string(::getpid()) + ".yaml";
  std::ofstream(path) << "text: \"true\"\nbig: -9223372036854775808\nreal: 1e3\nflag: FALSE\n";
  Values v;
  Error e = Load(path, v, schema);
  // Removed before the first assertion, since a failing ASSERT leaves the function at once and
  // there is no fixture to clean up.
  std::filesystem::remove(path);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(v.Text, "true");
  // The lowest 64-bit integer: its magnitude is one above the largest positive value, so reading
  // the digits first and negating afterwards would overflow.
  EXPECT_EQ(v.Big, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v.Real, 1000.0);
  EXPECT_FALSE(v.Flag);
}

TEST(ConfSchemaTest, KeysAnsweringToTheSameNameFailEveryLoad) {
  struct Base {
    std::string Name;
  };
  struct Outer {
    Base B;
    std::string Name;
  };
  Schema<Base> base;
  base.Field("Name", &Base::Name, Optional());
  Schema<Outer> outer;
  outer.Inline(&Outer::B, base).Field("name", &Outer::Name, Optional());
  Outer o;
  // Read checks for conflicts before it looks at the value. Both keys are optional, so an empty
  // mapping would otherwise load.
  EXPECT_EQ(outer.Read(boost::json::object{}, o).Text(),
            "conflict key name, pay attention to anonymous fields");
}

TEST(ConfSchemaTest, AbsentBlocksFollowTheirRequiredKeys) {
  struct Retry {
    int64_t Times = 0;
  };
  struct Client {
    std::string Target;
    Retry R;
  };
  struct Top {
    Client C;
    Limits L;
  };
  Schema<Retry> retry;
  retry.Field("times", &Retry::Times);
  Schema<Client> client;
  // The need for a block spreads upwards: times is required, so retry is, and so is client,
  // although target has a default.
  client.Field("target", &Client::Target, Default("x")).Block("retry", &Client::R, retry);
  Schema<Limits> limits;
  limits.Field("count", &Limits::Count, Default("7"));
  Schema<Top> top;
  top.Block("client", &Top::C, client).Block("limits", &Top::L, limits);

  Top t;
  // Each step supplies one more level, and the error moves inwards from client to client.retry to
  // client.retry.times. The limits block stays absent throughout and still ends with Count 7.
  EXPECT_EQ(top.Read(boost::json::object{}, t).Text(), "\"client\" is not set");
  EXPECT_EQ(top.Read(boost::json::parse(R"({"client":{}})"), t).Text(),
            "\"client.retry\" is not set");
  EXPECT_EQ(top.Read(boost::json::parse(R"({"client":{"retry":{}}})"), t).Text(),
            "field \"client.retry.times\" is not set");
  ASSERT_FALSE(top.Read(boost::json::parse(R"({"CLIENT":{"Retry":{"TIMES":2}}})"), t));
  EXPECT_EQ(t.C.R.Times, 2);
  EXPECT_EQ(t.C.Target, "x");
  EXPECT_EQ(t.L.Count, 7);
}

TEST(ConfDurationTest, ParsesAndFormatsDurationTexts) {
  // The bytes C2 B5 are the micro sign in UTF-8, so that entry reads as one microsecond.
  const std::pair<std::string, std::chrono::nanoseconds> good[] = {
      {"0", 0ns},       {"10s", 10s},        {"1ms", 1ms}, {"200ms", 200ms},
      {"1.5h", 90min},  {"1h30m", 90min},    {"-1s", -1s}, {"+2m", 2min},
      {"300us", 300us}, {"1\xC2\xB5s", 1us}, {"7ns", 7ns}, {".5s", 500ms},
  };
  for (const auto& [text, want] : good) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.error) << text << ": " << d.error.Text();
    EXPECT_EQ(d.value, want) << text;
  }
  // The last entry is about 3.6e23 nanoseconds, far beyond the 9.2e18 or so that a 64-bit count
  // holds, and must be refused rather than wrap.
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid duration \"\""},
      {"10", "missing unit in duration \"10\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"s", "invalid duration \"s\""},
      {"99999999999h", "invalid duration \"99999999999h\""},
  };
  for (const auto& [text, want] : bad) {
    EXPECT_EQ(ParseDuration(text).error.Text(), want);
  }
  // From a minute up, smaller units are written even when zero, so 1h gives "1h0m0s". Below a
  // second a single unit with a fraction is used: 1500us gives "1.5ms".
  const std::pair<std::chrono::nanoseconds, std::string> shown[] = {
      {0ns, "0s"},    {10s, "10s"},   {200ms, "200ms"}, {1500us, "1.5ms"},
      {90s, "1m30s"}, {1h, "1h0m0s"}, {-1s, "-1s"},     {1500ns, "1.5\xC2\xB5s"},
  };
  for (const auto& [d, want] : shown) EXPECT_EQ(FormatDuration(d), want);
}

}  // namespace
}  // namespace qel::conf
