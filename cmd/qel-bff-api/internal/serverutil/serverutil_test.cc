/*
 * Checks the helpers of the proxy and upload routes directly, without starting a server or a
 * backend. Most tests are tables of input and wanted output. The batch JSON tests go further: one
 * builds its message in memory, the other writes protobuf bytes by hand, because an absent map
 * value and an empty one look alike once parsed. The upload test is the one that touches the disk:
 * it parses a real multipart body, stores its parts under a temporary directory and then walks
 * that directory to see what was written.
 */
#include "cmd/qel-bff-api/internal/serverutil/serverutil.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qel::app::serverutil {
namespace {

namespace fs = std::filesystem;

TEST(QueryValueTest, FirstValueTrimmed) {
  struct Case {
    std::string query;
    std::string want;
  };
  // In the second row the query decodes to a space, a tab, "a b" and a space: the outer blanks go,
  // the inner one that came from '+' stays. "%zz" is no valid escape, so its pair is passed over
  // and the next pair of that name counts.
  const Case cases[] = {
      {"serviceName=a", "a"},
      {"serviceName=%20%09a+b%20", "a b"},
      {"x=1&serviceName=first&serviceName=second", "first"},
      {"serviceName=%zz&serviceName=ok", "ok"},
      {"serviceName", ""},
      {"servicename=a", ""},
      // An escaped name is decoded before it is compared.
      {"service%4Eame=x&serviceName=y", "x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryValue(c.query, "serviceName"), c.want) << c.query;
}

TEST(HeaderTest, CanonicalNamesFirstValuesNoHost) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");

  // insert adds a field beside one of the same name instead of replacing it, so the request
  // carries both spellings of x-dup. They fold into one canonical key, and the value that came
  // first must win.
  rest::HttpRequest req{rest::http::verb::get, "/", 11};
  req.insert("Host", "example");
  req.insert("x-dup", "1");
  req.insert("X-Dup", "2");
  req.insert("accept", "*/*");
  EXPECT_EQ(ForwardedHeaders(req),
            (std::map<std::string, std::string>{{"Accept", "*/*"}, {"X-Dup", "1"}}));
}

TEST(HeaderTest, CredentialsAreRedactedInTheLogText) {
  std::map<std::string, std::string> headers = {
      {"Accept", "*/*"},     {"Authorization", "Bearer s1"}, {"Proxy-Authorization", "Basic s2"},
      {"Cookie", "a=s3"},    {"Set-Cookie", "b=s4"},         {"X-Api-Key", "s5"},
      {"X-Auth-Token", "s6"}};
  EXPECT_EQ(HeaderLogText(headers),
            "map[Accept:*/* Authorization:[REDACTED] Cookie:[REDACTED] "
            "Proxy-Authorization:[REDACTED] Set-Cookie:[REDACTED] X-Api-Key:[REDACTED] "
            "X-Auth-Token:[REDACTED]]");

  // The headers sit inside a message packed into an Any, so redaction has to unpack, change and
  // repack it. Unpacking into the same variable clears it first, so the checks below see the
  // packed copy and not the values set here.
  pb::InvokeResponseOfHttp http;
  (*http.mutable_http_header())["Set-Cookie"] = "secret";
  (*http.mutable_http_header())["Content-Type"] = "text/plain";
  pb::InvokeResponse response;
  response.mutable_response()->PackFrom(http);
  RedactForLog(response);
  ASSERT_TRUE(response.response().UnpackTo(&http));
  EXPECT_EQ(http.http_header().at("Set-Cookie"), "[REDACTED]");
  EXPECT_EQ(http.http_header().at("Content-Type"), "text/plain");
}

TEST(BatchAnswerJsonTest, KeyOrderNullsEmptiesAndBase64) {
  pb::BatchInvokeNodeServiceResponse resp;
  // No wire bytes are passed in this test, so the empty value of "absent" is taken for a missing
  // one and comes out as {}. The entry "c" has an empty response set inside its value, which is
  // enough for it to be written in full.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        total: 4
        fail_count: 1
        responses {
          key: "b<&>"
          value {
            invoke_id: "i2"
            response {
              is_timeout: true
              error_response { code: TargetNodeInvokeTimeout message: "late" }
            }
            summary {
              invoke_cost {}
              total_cost { seconds: 2 nanos: 5 }
            }
          }
        }
        responses {
          key: "absent"
          value {}
        }
        responses {
          key: "c"
          value {
            invoke_id: "i3"
            response {}
          }
        }
      )pb",
      &resp));
  // Built in code because the inner response is packed into an Any. Z is put in before A, so the
  // sorted order in the answer cannot come from the order of insertion.
  pb::InvokeResponseOfHttp http;
  http.set_http_status("200 OK");
  http.set_http_code(200);
  (*http.mutable_http_header())["Z"] = "1";
  (*http.mutable_http_header())["A"] = "<2>";
  http.set_http_body("hi!");
  pb::InvokeNodeServiceResponse& a = (*resp.mutable_responses())["a"];
  a.set_invoke_id("i1");
  a.mutable_response()->mutable_response()->PackFrom(http);

  // Keys follow byte order at every level, so nanos stands before seconds and "absent" between "a"
  // and "b<&>". The enum is written as its number, the body "hi!" becomes "aGkh" in base64, and an
  // unset message is null in some places and {} in others.
  EXPECT_EQ(BatchAnswerJson(resp),
            R"({"failCount":1,"responses":{)"
            R"("a":{"invokeId":"i1","response":{"errorResponse":null,"isTimeout":false,)"
            R"("response":{"http_body":"aGkh","http_code":200,)"
            R"("http_header":{"A":"\u003c2\u003e","Z":"1"},"http_status":"200 OK"}},)"
            R"("summary":null},)"
            R"("absent":{},)"
            R"("b\u003c\u0026\u003e":{"invokeId":"i2","response":{"errorResponse":)"
            R"({"code":19,"message":"late"},"isTimeout":true,"response":{}},)"
            R"("summary":{"invoke_cost":{},"total_cost":{"nanos":5,"seconds":2}}},)"
            R"("c":{"invokeId":"i3","response":{"errorResponse":null,"isTimeout":false,)"
            R"("response":{}},"summary":null}},)"
            R"("total":4})");
}

// A length-delimited field of `number` (lengths below 128 only).
std::string Field(int number, std::string_view bytes) {
  // The first byte is the tag, the field number shifted past the wire type 2: field 1 gives 0x0A,
  // field 2 gives 0x12. Tag and length are varints whose high bit means "more follows", so one
  // byte holds a field number up to 15 and a length up to 127.
  std::string out{static_cast<char>(number << 3 | 2), static_cast<char>(bytes.size())};
  out += bytes;
  return out;
}
// An entry of `responses`: key field 1, value field 2.
std::string Key(std::string_view key) { return Field(1, key); }
std::string Value(std::string_view bytes) { return Field(2, bytes); }
// The map itself is field 1 of the answer message, so an entry is wrapped once more:
// Entry(Key("a")) is 0A 03 0A 01 61.
std::string Entry(std::string_view fields) { return Field(1, fields); }

// The bytes of the answer tell an entry that came without a value ({}) from
// one whose value came empty (written in full), which parse alike.
TEST(BatchAnswerJsonTest, ValuePresenceComesFromTheBytes) {
  const std::string kEmpty = R"({"invokeId":"","response":{},"summary":null})";
  struct Case {
    std::string name;
    std::string wire;
    std::string want;  // the members of "responses"
  };
  // The raw bytes are tags with wire type 0, a varint: 0x10 is field 2, so it has the value's
  // number but not its type, and 0x48 is field 9, which must be skipped wherever it appears. For a
  // repeated key the presence of the value follows the last entry, just as its content does.
  const Case cases[] = {
      {"no value", Entry(Key("a")), R"("a":{})"},
      {"empty value", Entry(Key("a") + Value("")), R"("a":)" + kEmpty},
      {"value before the key", Entry(Value("") + Key("a")), R"("a":)" + kEmpty},
      {"entry without a key", Entry(Value("")), R"("":)" + kEmpty},
      {"the last entry of a key counts: without a value",
       Entry(Key("a") + Value(Field(1, "i"))) + Entry(Key("a")), R"("a":{})"},
      {"the last entry of a key counts: empty value", Entry(Key("a")) + Entry(Key("a") + Value("")),
       R"("a":)" + kEmpty},
      {"field 2 that is not length-delimited is no value", Entry(Key("a") + "\x10\x01"),
       R"("a":{})"},
      {"other fields around and inside entries",
       std::string("\x48\x01") + Entry(Key("a") + "\x48\x02") + Entry(Key("b") + Value("")),
       R"("a":{},"b":)" + kEmpty},
  };
  for (const Case& c : cases) {
    pb::BatchInvokeNodeServiceResponse resp;
    // The same bytes are parsed and then handed over beside the message; the two must belong
    // together, or presence would be read from another answer.
    ASSERT_TRUE(resp.ParseFromString(c.wire)) << c.name;
    EXPECT_EQ(BatchAnswerJson(resp, c.wire),
              R"({"failCount":0,"responses":{)" + c.want + R"(},"total":0})")
        << c.name;
  }
}

TEST(StatusTest, SendableStatuses) {
  // The samples pin both edges: 200 is accepted and 199 refused, 999 accepted and 1000 refused.
  // Codes in the 1xx range are interim answers and cannot end a response.
  for (int32_t code : {200, 201, 204, 404, 599, 999}) EXPECT_TRUE(IsSendableStatus(code)) << code;
  for (int32_t code : {-1, 0, 100, 101, 199, 1000}) EXPECT_FALSE(IsSendableStatus(code)) << code;
}

TEST(StoredExtensionTest, HostileNamesKeepOnlyAPlainExtension) {
  struct Case {
    std::string name;
    std::string want;
  };
  // A dot in an earlier path element does not count, so "a.g/z" and "evil./../../x" give nothing.
  // The name ".." gives "." because no character after its last dot breaks the rule, and forty
  // letters exceed the 32 bytes allowed.
  const Case cases[] = {
      {"report.tar.gz", ".gz"},
      {"README", ""},
      {"notes.txt", ".txt"},
      {"../../etc/passwd", ""},
      {"..\\..\\boot.ini", ".ini"},
      {"/abs/path/x.sh", ".sh"},
      {"evil./../../x", ""},
      {"a.g/z", ""},
      {"x.\x01\n", ""},
      {"x.t x", ""},
      {"..", "."},
      {"x." + std::string(40, 'a'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StoredExtension(c.name), c.want) << c.name;
}

TEST(SaveFileTest, StoresInsideTheDirectoryOnly) {
  const fs::path root = fs::path(::testing::TempDir()) / "save_file_test";
  // Files left by an earlier run would be counted below, so the tree is removed first.
  fs::remove_all(root);
  const fs::path dir = root / "uploads";
  // The line break before a delimiter belongs to the delimiter, so the first part is exactly
  // "plain text" and the second part has no content at all.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"a\"; filename=\"t.txt\"\r\n\r\n"
      "plain text\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"e\"; filename=\"e.txt\"\r\n\r\n"
      "\r\n--B--";
  auto [form, err] = multipart::ParseForm(body, "multipart/form-data; boundary=B");
  ASSERT_FALSE(err) << err.Text();
  // Both references point into `form`, which has to outlive the calls below.
  const multipart::File& text = form.files[0].second[0];
  const multipart::File& empty = form.files[1].second[0];

  // "t.txt" and "../../escape.txt" keep the same extension, so their stored names differ by the
  // nanoseconds alone.
  for (std::string name : {"t.txt", "../../escape.txt", "/etc/x.conf", "a\\..\\b.sh", "..", "n"}) {
    EXPECT_FALSE(saveFile(Context::Background(), text, name, dir.string())) << name;
  }
  // An empty upload is reported as an error, and the count below shows that it left no file
  // behind.
  EXPECT_TRUE(saveFile(Context::Background(), empty, "e.txt", dir.string()));

  int stored = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++stored;
    std::ifstream in(entry.path());
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "plain text");
  }
  // Six accepted names must give six files: one that led elsewhere or overwrote another would
  // leave fewer.
  EXPECT_EQ(stored, 6);
  // Nothing was written beside the directory.
  int beside = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().parent_path() != dir && entry.path() != dir) ++beside;
  }
  EXPECT_EQ(beside, 0);
}

}  // namespace
}  // namespace qel::app::serverutil
