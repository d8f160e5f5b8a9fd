/*
 * Runs one table of edits to a valid configuration through Load in YAML, JSON and TOML, so that
 * the formats cannot drift apart in defaults, key matching, checks or error texts. For each case a
 * fresh JSON object is edited, written out by the emitter for the format, loaded, and then either
 * inspected field by field or compared with the exact error. Two smaller tests load the sample
 * configuration and refuse an unknown extension.
 */
#include "cmd/qel-bff-api/internal/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

namespace qel::app::config {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A complete file; each case removes or replaces keys of it.
json::object BaseFile() {
  // Holds the required keys and leaves out those with defaults, such as Log, Mode, Timeout and
  // ping-client-interval. The "defaults" case relies on that, and so do the cases which add one of
  // these keys with a bad value.
  return json::parse(R"({
    "Name": "qel-bff-api",
    "Port": 8888,
    "cascading-grpc": {
      "name": "cascading",
      "target": "127.0.0.1:50051",
      "insecure": true,
      "retry": {"retries": 3, "interval": "200ms"},
      "MaxCallRecvMsgSize": 16777216,
      "MaxCallSendMsgSize": 8388608
    },
    "lang": "en"
  })")
      .as_object();
}

// Emitters for the same content in each format, so one table covers all three.
void EmitYaml(const json::object& obj, int indent, std::string& out) {
  // Nesting is shown by two more spaces for each level: retry inside cascading-grpc comes out as "
  // retry:" followed by "    retries: 3".
  for (const auto& kv : obj) {
    out += std::string(indent, ' ') + std::string(kv.key()) + ":";
    if (kv.value().is_object()) {
      out += "\n";
      EmitYaml(kv.value().as_object(), indent + 2, out);
    } else {
      // Scalars keep their JSON notation, which YAML also reads. The quotes matter: "8888" has to
      // stay a string for the wrong-type case to fail as intended.
      out += " " + json::serialize(kv.value()) + "\n";
    }
  }
}

void EmitToml(const json::object& obj, const std::string& table, std::string& out) {
  // Scalars go first because in TOML every key after a [table] header belongs to that table. In
  // one pass "lang", which follows the backend block in the base file, would end up inside that
  // block.
  for (const auto& kv : obj) {
    if (!kv.value().is_object()) {
      out += std::string(kv.key()) + " = " + json::serialize(kv.value()) + "\n";
    }
  }
  for (const auto& kv : obj) {
    if (kv.value().is_object()) {
      // Headers carry the full path from the root, so the retry block is written as
      // [cascading-grpc.retry]. Keys are not quoted, which suits names made of letters, digits,
      // hyphens and underscores.
      std::string name =
          table.empty() ? std::string(kv.key()) : table + "." + std::string(kv.key());
      out += "[" + name + "]\n";
      EmitToml(kv.value().as_object(), name, out);
    }
  }
}

std::string WriteAs(const std::string& dir, const std::string& ext, const json::object& obj) {
  std::string text;
  // Anything but .yaml and .toml is written as JSON. The extension also ends the file name, and
  // Load picks its parser by that.
  if (ext == ".yaml") {
    EmitYaml(obj, 0, text);
  } else if (ext == ".toml") {
    EmitToml(obj, "", text);
  } else {
    text = json::serialize(obj);
  }
  std::string path = dir + "/config" + ext;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the caller can open the file.
  std::ofstream(path) << text;
  return path;
}

// One row of the table. A row with an empty error must set check, because it is called without a
// test for null; rows that expect an error pass nullptr.
struct Case {
  std::string name;
  // Receives a fresh base object and may change keys or replace the object as a whole.
  std::function<void(json::object&)> edit;
  // Empty when the file must load.
  std::string error;
  std::function<void(const Config&)> check;
};

TEST(ConfigTest, LoadsEachFormatWithTheSameRules) {
  const std::vector<Case> cases = {
      {"defaults", [](json::object&) {}, "",
       [](const Config& c) {
         // Name, Port, lang and the backend block come from the base file; the other values read
         // here are what the loader leaves when a key is absent.
         const rest::RestConf& r = c.Rest;
         EXPECT_EQ(r.Name, "qel-bff-api");
         EXPECT_EQ(r.Host, "0.0.0.0");
         EXPECT_EQ(r.Port, 8888);
         EXPECT_EQ(r.MaxConns, 10000);
         EXPECT_EQ(r.MaxBytes, 1048576);
         EXPECT_EQ(r.Timeout, 3000);
         EXPECT_EQ(r.CpuThreshold, 900);
         EXPECT_EQ(r.Mode, "pro");
         EXPECT_FALSE(r.Verbose);
         EXPECT_EQ(r.Signature.Expiry, 1h);
         EXPECT_FALSE(r.Signature.Strict);
         EXPECT_TRUE(r.Middlewares.Trace && r.Middlewares.Log && r.Middlewares.Prometheus &&
                     r.Middlewares.MaxConns && r.Middlewares.Breaker && r.Middlewares.Shedding &&
                     r.Middlewares.Timeout && r.Middlewares.Recover && r.Middlewares.Metrics &&
                     r.Middlewares.MaxBytes && r.Middlewares.Gunzip);
         EXPECT_EQ(r.Prometheus.Port, 9101);
         EXPECT_EQ(r.Prometheus.Path, "/metrics");
         EXPECT_EQ(r.Telemetry.Sampler, 1.0);
         EXPECT_EQ(r.Telemetry.Batcher, "jaeger");
         EXPECT_TRUE(r.DevServer.Enabled);
         EXPECT_EQ(r.DevServer.Port, 6060);
         EXPECT_EQ(r.DevServer.HealthPath, "/healthz");
         EXPECT_EQ(r.Log.Mode, "console");
         EXPECT_EQ(r.Log.Encoding, "json");
         EXPECT_EQ(r.Log.Level, "info");
         EXPECT_EQ(r.Log.Path, "logs");
         EXPECT_TRUE(r.Log.Stat);
         EXPECT_EQ(r.Log.StackCooldownMillis, 100);
         EXPECT_EQ(r.Log.Rotation, "daily");
         EXPECT_EQ(c.PingClientInterval, 10s);
         EXPECT_EQ(c.DefaultLanguage, "en");
         const cascading::Config& b = c.CascadingClient;
         EXPECT_EQ(b.Client.Name, "cascading");
         EXPECT_EQ(b.Client.Target, "127.0.0.1:50051");
         EXPECT_TRUE(b.Client.Insecure);
         EXPECT_EQ(b.Client.Retry.Retries, 3);
         EXPECT_EQ(b.Client.Retry.Interval, 200ms);
         // The two limits differ, 16 MiB and 8 MiB, so that swapped members would show.
         EXPECT_EQ(b.MaxCallRecvMsgSize, 16777216);
         EXPECT_EQ(b.MaxCallSendMsgSize, 8388608);
         // Certificate paths have no key in the base file; they stay empty and cause no error.
         EXPECT_EQ(b.Client.CaFile, "");
         EXPECT_EQ(b.Client.CertFile, "");
         EXPECT_EQ(r.CertFile, "");
       }},
      {"keys in any case",
       [](json::object& f) {
         // Replaces the whole base file, so none of its spellings remain. CertFile and KeyFile
         // appear both at the top level and in the backend block, with different values, to show
         // that each level fills its own members.
         f = json::parse(R"({
           "NAME": "svc", "port": 9000, "HOST": "127.0.0.1", "Lang": "zh-CN,en;q=0.8",
           "Ping-Client-Interval": "1m30s", "log": {"LEVEL": "debug", "encoding": "plain"},
           "CASCADING-GRPC": {"Name": "c", "TARGET": "t:1", "Insecure": false,
             "Retry": {"RETRIES": 1, "Interval": "1s"},
             "maxcallrecvmsgsize": 1, "MAXCALLSENDMSGSIZE": 2,
             "cafile": "ca.pem", "CERTFILE": "client.pem", "KeyFile": "client-key.pem"},
           "certfile": "server.pem", "KEYFILE": "server-key.pem"
         })")
                 .as_object();
       },
       "",
       [](const Config& c) {
         EXPECT_EQ(c.Rest.Name, "svc");
         EXPECT_EQ(c.Rest.Port, 9000);
         EXPECT_EQ(c.Rest.Host, "127.0.0.1");
         EXPECT_EQ(c.Rest.Log.Level, "debug");
         EXPECT_EQ(c.Rest.Log.Encoding, "plain");
         EXPECT_EQ(c.DefaultLanguage, "zh-CN,en;q=0.8");
         // "1m30s" adds up to 90 seconds.
         EXPECT_EQ(c.PingClientInterval, 90s);
         EXPECT_EQ(c.CascadingClient.Client.Target, "t:1");
         EXPECT_FALSE(c.CascadingClient.Client.Insecure);
         EXPECT_EQ(c.CascadingClient.Client.Retry.Retries, 1);
         EXPECT_EQ(c.CascadingClient.MaxCallSendMsgSize, 2);
         EXPECT_EQ(c.CascadingClient.Client.CaFile, "ca.pem");
         EXPECT_EQ(c.CascadingClient.Client.CertFile, "client.pem");
         EXPECT_EQ(c.CascadingClient.Client.KeyFile, "client-key.pem");
         EXPECT_EQ(c.Rest.CertFile, "server.pem");
         EXPECT_EQ(c.Rest.KeyFile, "server-key.pem");
       }},
      {"no lang", [](json::object& f) { f.erase("lang"); }, "field \"lang\" is not set", nullptr},
      {"no Name", [](json::object& f) { f.erase("Name"); }, "field \"Name\" is not set", nullptr},
      {"no Port", [](json::object& f) { f.erase("Port"); }, "field \"Port\" is not set", nullptr},
      {"no backend block", [](json::object& f) { f.erase("cascading-grpc"); },
       "\"cascading-grpc\" is not set", nullptr},
      {"no retry", [](json::object& f) { f["cascading-grpc"].as_object().erase("retry"); },
       "\"cascading-grpc.retry\" is not set", nullptr},
      {"no retry interval",
       [](json::object& f) {
         // Indexing a Boost.JSON object inserts a missing key as null, so this chain depends on
         // the base file having both blocks. With only "retries" left, the error must name the
         // full path of the missing key.
         f["cascading-grpc"].as_object()["retry"].as_object().erase("interval");
       },
       "field \"cascading-grpc.retry.interval\" is not set", nullptr},
      {"no target", [](json::object& f) { f["cascading-grpc"].as_object().erase("target"); },
       "field \"cascading-grpc.target\" is not set", nullptr},
      {"no send limit",
       [](json::object& f) { f["cascading-grpc"].as_object().erase("MaxCallSendMsgSize"); },
       "field \"cascading-grpc.MaxCallSendMsgSize\" is not set", nullptr},
      {"level outside options",
       [](json::object& f) {
         // The base file has no Log block, so the index creates it. Boost.JSON turns a list of
         // pairs that start with a string into an object, here {"Level": "warn"}.
         f["Log"] = {{"Level", "warn"}};
       },
       "error: value \"warn\" is not defined in options \"[debug info error severe]\"", nullptr},
      {"encoding outside options",
       [](json::object& f) {
         f["Log"] = {{"Encoding", "text"}};
       },
       "error: value \"text\" is not defined in options \"[json plain]\"", nullptr},
      {"log mode outside options",
       [](json::object& f) {
         f["Log"] = {{"Mode", "syslog"}};
       },
       "error: value \"syslog\" is not defined in options \"[console file volume]\"", nullptr},
      {"rotation outside options",
       [](json::object& f) {
         f["Log"] = {{"Rotation", "weekly"}};
       },
       "error: value \"weekly\" is not defined in options \"[daily size]\"", nullptr},
      {"run mode outside options", [](json::object& f) { f["Mode"] = "prod"; },
       "error: value \"prod\" is not defined in options \"[dev test rt pre pro]\"", nullptr},
      {"batcher outside options",
       [](json::object& f) {
         f["Telemetry"] = {{"Batcher", "kafka"}};
       },
       "error: value \"kafka\" is not defined in options \"[jaeger zipkin otlpgrpc otlphttp "
       "file]\"",
       nullptr},
      {"cpu threshold out of range", [](json::object& f) { f["CpuThreshold"] = 1000; },
       "error: value \"1000\" of field \"CpuThreshold\" is not in range \"[0:1000)\"", nullptr},
      {"port out of range", [](json::object& f) { f["Port"] = 70000; },
       "error: value \"70000\" of field \"Port\" is not in range \"[0:65535]\"", nullptr},
      {"ping period zero", [](json::object& f) { f["ping-client-interval"] = "0s"; },
       "error: value \"0s\" of field \"ping-client-interval\" must be positive", nullptr},
      {"ping period negative", [](json::object& f) { f["ping-client-interval"] = "-5s"; },
       "error: value \"-5s\" of field \"ping-client-interval\" must be positive", nullptr},
      // Periods and time limits stay far from overflowing a deadline.
      {"timeout over a day", [](json::object& f) { f["Timeout"] = 9223372036854775807; },
       "error: value \"9223372036854775807\" of field \"Timeout\" is not in range "
       "\"[0:86400000]\"",
       nullptr},
      {"timeout negative", [](json::object& f) { f["Timeout"] = -1; },
       "error: value \"-1\" of field \"Timeout\" is not in range \"[0:86400000]\"", nullptr},
      {"retry interval over a day",
       [](json::object& f) {
         // 2562047 hours is the largest whole number of hours that fits in 64-bit nanoseconds. The
         // value therefore parses, and it is the range check that refuses it. The message shows
         // the parsed duration, 2562047h0m0s, and not the text of the file.
         f["cascading-grpc"].as_object()["retry"].as_object()["interval"] = "2562047h";
       },
       "error: value \"2562047h0m0s\" of field \"cascading-grpc.retry.interval\" is not in "
       "range \"[0s:24h]\"",
       nullptr},
      {"retry interval negative",
       [](json::object& f) {
         // The range is closed at 0s, so a zero retry interval is allowed, unlike a zero ping
         // period.
         f["cascading-grpc"].as_object()["retry"].as_object()["interval"] = "-1s";
       },
       "error: value \"-1s\" of field \"cascading-grpc.retry.interval\" is not in range "
       "\"[0s:24h]\"",
       nullptr},
      {"ping period over a day", [](json::object& f) { f["ping-client-interval"] = "25h"; },
       "error: value \"25h0m0s\" of field \"ping-client-interval\" is not in range "
       "\"(0s:24h]\"",
       nullptr},
      {"ping period not a duration", [](json::object& f) { f["ping-client-interval"] = "ten"; },
       "field \"ping-client-interval\": invalid duration \"ten\"", nullptr},
      {"port of the wrong type", [](json::object& f) { f["Port"] = "8888"; },
       "type mismatch for field \"Port\", expect an integer", nullptr},
      {"insecure of the wrong type",
       [](json::object& f) { f["cascading-grpc"].as_object()["insecure"] = "yes"; },
       "type mismatch for field \"cascading-grpc.insecure\", expect a boolean", nullptr},
      {"block of the wrong type", [](json::object& f) { f["Log"] = "plain"; },
       "type mismatch for field \"Log\", expect a mapping", nullptr},
  };
  // The process id keeps test processes running at the same time out of each other's files.
  std::string dir = std::filesystem::temp_directory_path().string() + "/config_test_" +
                    std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  for (const std::string ext : {".yaml", ".json", ".toml"}) {
    for (const Case& c : cases) {
      // The same few assertions serve the whole table, so the trace is what tells which case and
      // format failed.
      SCOPED_TRACE(c.name + " (" + ext + ")");
      // Built anew for each run, so an edit cannot leak into the next case.
      json::object file = BaseFile();
      c.edit(file);
      // All cases of one format share a file name; opening the stream truncates it, so a longer
      // earlier text leaves no tail behind.
      errors::Result<Config> loaded = Load(WriteAs(dir, ext, file));
      if (c.error.empty()) {
        // A failed ASSERT leaves the test here, so check never sees the value of a failed load.
        ASSERT_FALSE(loaded.error) << loaded.error.Text();
        c.check(loaded.value);
      } else {
        // The whole text is compared: the field path, the quotes and the offending value are part
        // of what the loader promises.
        EXPECT_EQ(loaded.error.Text(), c.error);
      }
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ConfigTest, TheSampleConfigurationLoads) {
  // The path is relative to the working directory, so the test has to run four levels below the
  // directory that holds etc.
  errors::Result<Config> loaded = Load("../../../../etc/qelbffapiservice.yaml");
  ASSERT_FALSE(loaded.error) << loaded.error.Text();
  EXPECT_EQ(loaded.value.Rest.Port, 8888);
  EXPECT_EQ(loaded.value.CascadingClient.Client.Target, "127.0.0.1:50051");
}

TEST(ConfigTest, AnUnknownExtensionIsRefusedByName) {
  // The test creates no such file; the error has to come from the name alone.
  EXPECT_EQ(Load("settings.ini").error.Text(), "unrecognized file type: settings.ini");
}

}  // namespace
}  // namespace qel::app::config
