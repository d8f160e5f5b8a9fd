/*
 * Checks the record layer end to end by comparing its output with literal text: JSON writing,
 * views that write a source object as if it were a record, log formatting, and binding of requests
 * into records. Small records declare their Fields() tables here, and the writers, formatter and
 * binder are driven from those same tables. The view tests write one source twice, directly and
 * through the record made from it, and require equal text. The binding tests are tables of
 * requests run through one helper, which compares a bound record by its {:+} log text, so they
 * also depend on the formatter.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/record/bind.h"
#include "framework/record/format.h"
#include "framework/record/json.h"
#include "framework/record/view.h"

namespace qel::record {
namespace {

// Both keys are optional, so HasRequiredKey<Meta> is false for JSON. That is why a Meta field
// whose own key is not optional may still be missing from a request body.
struct Meta {
  std::string address;
  std::string name;

  static constexpr auto Fields() {
    return std::tuple{Member(&Meta::address, "Address").Json("address", kOptional),
                      Member(&Meta::name, "Name").Json("name", kOptional)};
  }
};

// Has a field for each of the main value shapes the writers branch on. `ids` can be absent or
// empty, while `made` is a plain vector and has no absent state. Despite its name, `inline_meta`
// is declared with Member, so it is written as a nested object under its own key.
struct Sample {
  std::string text;
  bool flag = false;
  std::int32_t small = 0;
  std::int64_t big = 0;
  Bytes key;
  std::optional<Meta> meta;
  List<std::string> ids;
  std::vector<std::int64_t> made;
  Map<Meta> by_id;
  Meta inline_meta;

  // The order of the rows is the order of the output. The first text is the name shown by {:+} and
  // the Json text is the key in answers, so Ids is logged as "Ids" but written as "auditNode_ids".
  static constexpr auto Fields() {
    return std::tuple{Member(&Sample::text, "Text").Json("text"),
                      Member(&Sample::flag, "Flag").Json("flag"),
                      Member(&Sample::small, "Small").Json("small"),
                      Member(&Sample::big, "Big").Json("big"),
                      Member(&Sample::key, "Key").Json("key"),
                      Member(&Sample::meta, "Meta").Json("meta"),
                      Member(&Sample::ids, "Ids").Json("auditNode_ids"),
                      Member(&Sample::made, "Made").Json("made"),
                      Member(&Sample::by_id, "ById").Json("by_id"),
                      Member(&Sample::inline_meta, "InlineMeta").Json("inline_meta")};
  }
};

// Pairs an embedded record with a pointer member. The pointer does not own its Meta, which must
// outlive any write of the envelope.
struct Envelope {
  Sample head;
  const Meta* data = nullptr;

  static constexpr auto Fields() {
    // The name "Sample" does not reach the JSON, because AppendFields descends into an embedded
    // record before it writes a key. The separator flag is shared with that descent, which puts a
    // comma before "data".
    return std::tuple{Embed(&Envelope::head, "Sample"),
                      Member(&Envelope::data, "Data").Json("data")};
  }
};

TEST(JsonWriterTest, ZeroRecordWritesEveryFieldInOrder) {
  // The absent bytes, record, list and map give null, the plain vector gives [], and the nested
  // record is written out with its empty texts.
  EXPECT_EQ(
      ToJson(Sample{}),
      R"({"text":"","flag":false,"small":0,"big":0,"key":null,"meta":null,)"
      R"("auditNode_ids":null,"made":[],"by_id":null,"inline_meta":{"address":"","name":""}})");
}

TEST(JsonWriterTest, FilledRecordKeepsEmptyVersusAbsentAndSortsMapKeys) {
  Sample s;
  s.text = "a<b>&c";
  s.flag = true;
  s.small = -7;
  s.big = INT64_MAX;
  // Three bytes make exactly one base64 group without padding: 01 02 03 splits into the six-bit
  // values 0, 16, 8 and 3, which are "AQID".
  s.key.data = std::string("\x01\x02\x03", 3);
  s.meta = Meta{"10.0.0.1", "n"};
  // An engaged but empty list must come out as [], whereas the zero record above gives null.
  s.ids.emplace();
  s.made = {1, 2};
  // The map has to be created before the insertions below, since dereferencing an empty optional
  // is undefined.
  s.by_id.emplace();
  (*s.by_id)["b"] = Meta{"", "B"};
  (*s.by_id)["B"] = Meta{"", "upper"};
  (*s.by_id)["\xc3\xa9"] = Meta{"", "e"};
  // Keys sort by unsigned byte: "B" is 0x42, "b" is 0x62 and the last key starts with 0xc3. That
  // key is spliced in as an ordinary literal because raw strings do not process \x escapes; its
  // UTF-8 bytes are written unescaped.
  EXPECT_EQ(ToJson(s),
            R"({"text":"a\u003cb\u003e\u0026c","flag":true,"small":-7,"big":9223372036854775807,)"
            R"("key":"AQID","meta":{"address":"10.0.0.1","name":"n"},"auditNode_ids":[],)"
            R"("made":[1,2],"by_id":{"B":{"address":"","name":"upper"},)"
            R"("b":{"address":"","name":"B"},")"
            "\xc3\xa9"
            R"(":{"address":"","name":"e"}},"inline_meta":{"address":"","name":""}})");
}

TEST(JsonWriterTest, EmbeddedRecordIsWrittenInlineAndNullPointerAsNull) {
  Envelope e;
  std::string out = ToJson(e);
  // rfind with position 0 can match only at the start, so this is a prefix check: the embedded
  // fields open the outer object directly.
  EXPECT_EQ(out.rfind(R"({"text":"",)", 0), 0u) << out;
  // The closing brace in the searched text shows that "data" sits on the same level as the
  // embedded fields and comes last.
  EXPECT_NE(out.find(R"("inline_meta":{"address":"","name":""},"data":null})"), std::string::npos)
      << out;
  Meta m{"a", "b"};
  e.data = &m;
  EXPECT_NE(ToJson(e).find(R"("data":{"address":"a","name":"b"}})"), std::string::npos);
}

// A source shaped like a backend message: its own names, a sub-object that
// may be missing, a repeated field and a hash map.
struct MetaSource {
  std::string addr;
  std::string nm;
};
struct SampleSource {
  std::string text;
  bool flag = false;
  std::int32_t small = 0;
  std::int64_t big = 0;
  // Says whether `meta` counts as present; the view turns false into a null source, which is
  // written as null.
  bool has_meta = false;
  MetaSource meta;
  std::vector<std::string> ids;
  std::unordered_map<std::string, MetaSource> by_id;
};

// Covers two ways to hand out text without copying it. The explicit return types matter: a lambda
// without one would deduce std::string from `m.nm` and return a temporary copy.
constexpr auto kMetaView = ViewOf<Meta, MetaSource>(
    Read(&Meta::address, [](const MetaSource& m) -> std::string_view { return m.addr; }),
    Read(&Meta::name, [](const MetaSource& m) -> const std::string& { return m.nm; }));

// A record with a single plain list, so that the tests on empty lists compare nothing else.
struct Numbers {
  std::vector<std::int64_t> values;
  static constexpr auto Fields() {
    return std::tuple{Member(&Numbers::values, "Values").Json("v")};
  }
};

// The sample without its bytes and inline record, which the view test does
// not need.
struct ViewSample {
  std::string text;
  bool flag = false;
  std::int32_t small = 0;
  std::int64_t big = 0;
  std::optional<Meta> meta;
  // Optional here so that a record made from the view can hold the absent state that the view
  // writes as null for an empty source list.
  List<std::string> ids;
  Map<Meta> by_id;

  static constexpr auto Fields() {
    return std::tuple{Member(&ViewSample::text, "Text").Json("text"),
                      Member(&ViewSample::flag, "Flag").Json("flag"),
                      Member(&ViewSample::small, "Small").Json("small"),
                      Member(&ViewSample::big, "Big").Json("big"),
                      Member(&ViewSample::meta, "Meta").Json("meta"),
                      Member(&ViewSample::ids, "Ids").Json("auditNode_ids"),
                      Member(&ViewSample::by_id, "ById").Json("by_id")};
  }
};

// The rows pair members of the record with readers of the source. A null pointer in From stands
// for a missing sub-object, and `true` in ListOf makes an empty list null. The map has no such
// flag, and an empty one is written as {}.
constexpr auto kSampleView = ViewOf<ViewSample, SampleSource>(
    Read(&ViewSample::text, [](const SampleSource& s) -> const std::string& { return s.text; }),
    Read(&ViewSample::flag, [](const SampleSource& s) { return s.flag; }),
    Read(&ViewSample::small, [](const SampleSource& s) { return s.small; }),
    Read(&ViewSample::big, [](const SampleSource& s) { return s.big; }),
    Read(&ViewSample::meta,
         [](const SampleSource& s) { return From<kMetaView>{s.has_meta ? &s.meta : nullptr}; }),
    Read(&ViewSample::ids,
         [](const SampleSource& s) { return ListOf<std::string_view>(s.ids, true); }),
    Read(&ViewSample::by_id,
         [](const SampleSource& s) { return MapOf<From<kMetaView>>(s.by_id); }));

TEST(RecordViewTest, WritesTheBytesOfTheRecordItMakes) {
  SampleSource full;
  // Mixes HTML-sensitive characters, quotes, a newline and a three-byte UTF-8 character (U+4E2D),
  // which must pass through unescaped.
  full.text = "<a & \"b\">\n\xe4\xb8\xad";
  full.flag = true;
  full.small = -7;
  // 2 to the 40th is 1099511627776, too large for 32 bits, so a narrowing anywhere on the way
  // would show.
  full.big = 1LL << 40;
  full.has_meta = true;
  full.meta = MetaSource{"10.0.0.1", "n"};
  // The empty text in the middle must stay as an element of its own.
  full.ids = {"x", "", "y"};
  // Keys a hash map keeps in no order; bytes above 0x7f sort after ASCII.
  for (const char* k : {"\xc3\xa9", "b", "a", "B", "", "ab"}) full.by_id[k] = MetaSource{k, ""};
  struct Case {
    const char* name;
    SampleSource source;
    std::string_view want;
  };
  const Case cases[] = {
      {"zero", SampleSource{},
       R"({"text":"","flag":false,"small":0,"big":0,"meta":null,"auditNode_ids":null,"by_id":{}})"},
      {"full", full,
       R"({"text":"\u003ca \u0026 \"b\"\u003e\n中","flag":true,"small":-7,"big":1099511627776,)"
       R"("meta":{"address":"10.0.0.1","name":"n"},"auditNode_ids":["x","","y"],"by_id":{)"
       R"("":{"address":"","name":""},"B":{"address":"B","name":""},"a":{"address":"a","name":""},)"
       R"("ab":{"address":"ab","name":""},"b":{"address":"b","name":""},)"
       R"("é":{"address":"é","name":""}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string viewed;
    AppendJson(viewed, From<kSampleView>{&c.source});
    EXPECT_EQ(viewed, c.want);
    // Make builds a real ViewSample, and its JSON must match the direct writing byte for byte. For
    // the zero source the made record therefore needs an absent `ids` but a present, empty
    // `by_id`.
    EXPECT_EQ(ToJson(Make<kSampleView>(c.source)), viewed);
  }
  // A null source is legal at the top level too, not just for a sub-object.
  std::string null_source;
  AppendJson(null_source, From<kSampleView>{nullptr});
  EXPECT_EQ(null_source, "null");
}

TEST(RecordViewTest, ListsWriteEmptyAsTheViewSays) {
  struct Src {
    std::vector<std::int64_t> v;
  };
  // The two views differ only in the last argument of ListOf: with true an empty list is written
  // as null, with false as [].
  static constexpr auto kNullView = ViewOf<Numbers, Src>(
      Read(&Numbers::values, [](const Src& s) { return ListOf<std::int64_t>(s.v, true); }));
  static constexpr auto kEmptyView = ViewOf<Numbers, Src>(
      Read(&Numbers::values, [](const Src& s) { return ListOf<std::int64_t>(s.v, false); }));
  const Src empty;
  const Src some{.v = {3, -1}};
  EXPECT_EQ(ToJson(From<kNullView>{&empty}), R"({"v":null})");
  EXPECT_EQ(ToJson(From<kEmptyView>{&empty}), R"({"v":[]})");
  EXPECT_EQ(ToJson(From<kNullView>{&some}), R"({"v":[3,-1]})");
  // Numbers::values is a plain vector, so the made record can hold an empty list but not an absent
  // one.
  EXPECT_EQ(Make<kEmptyView>(empty).values, std::vector<std::int64_t>{});
}

// An answer whose rows point into its own source stays valid when moved, as
// an operation's answer is on its way to the writer.
struct Row {
  // Points at an element of Joined::metas and does not own it.
  const MetaSource* meta;
};
// `rows` refers to elements of `metas` in the same object. Moving a vector keeps its elements
// where they are, but growing `metas` or copying the whole object would leave the rows pointing at
// the old elements.
struct Joined {
  std::vector<MetaSource> metas;
  std::vector<Row> rows;
};
struct MetaPage {
  std::vector<Meta> rows;
  static constexpr auto Fields() {
    return std::tuple{Member(&MetaPage::rows, "Rows").Json("rows")};
  }
};
// Reads through `meta` without a check, so a Row must hold a valid pointer by the time it is
// written.
constexpr auto kRowView = ViewOf<Meta, Row>(
    Read(&Meta::address, [](const Row& r) -> std::string_view { return r.meta->addr; }),
    Read(&Meta::name, [](const Row& r) -> std::string_view { return r.meta->nm; }));
// Applies one view inside another: each Row is written through kRowView, and an empty page gives
// [] because of the `false`.
constexpr auto kJoinedView = ViewOf<MetaPage, Joined>(
    Read(&MetaPage::rows, [](const Joined& j) { return ListOf<From<kRowView>>(j.rows, false); }));

TEST(RecordViewTest, OwnedAnswerKeepsPointersIntoItsSourceAcrossMoves) {
  Joined joined;
  joined.metas = {MetaSource{"a1", "one"}, MetaSource{"a2", "two"}};
  Owned<kJoinedView> owned = Own<kJoinedView>(std::move(joined));
  // The rows are added after Own has taken the source, so their pointers refer to the metas held
  // by `owned`. The cast gives write access to `rows`; `metas` must not change from here on.
  auto& rows = const_cast<Joined&>(*owned.source).rows;
  for (const MetaSource& m : owned.source->metas) rows.push_back(Row{&m});
  // From here the answer is read through `moved`; the write below follows the row pointers after
  // this move.
  std::optional<Owned<kJoinedView>> moved(std::move(owned));
  // RecordOf maps an owned view to the record it stands for and leaves a plain record type as it
  // is.
  static_assert(std::is_same_v<RecordOf<Owned<kJoinedView>>, MetaPage>);
  static_assert(std::is_same_v<RecordOf<Meta>, Meta>);
  EXPECT_EQ(ToJson(*moved),
            R"({"rows":[{"address":"a1","name":"one"},{"address":"a2","name":"two"}]})");
}

TEST(RecordFormatTest, ValueAndNamedForms) {
  Sample s;
  s.text = "t";
  s.flag = true;
  // Logged as the decimal values of the characters, 104 for 'h' and 105 for 'i'.
  s.key.data = "hi";
  s.meta = Meta{"addr", ""};
  s.ids = std::vector<std::string>{"a", "b"};
  // Separators are written even around empty values, hence "{addr }" and "{ }". The absent map
  // prints as map[], the same as an empty one would, so unlike the JSON the log text does not tell
  // the two apart.
  EXPECT_EQ(fmt::format("{}", s), "{t true 0 0 [104 105] {addr } [a b] [] map[] { }}");
  // The names flag is passed down the recursion, so nested records show their field names too.
  EXPECT_EQ(fmt::format("{:+}", s),
            "{Text:t Flag:true Small:0 Big:0 Key:[104 105] Meta:{Address:addr Name:} "
            "Ids:[a b] Made:[] ById:map[] InlineMeta:{Address: Name:}}");
  EXPECT_EQ(fmt::format("{:+}", Meta{}), "{Address: Name:}");
}

// Records shaped like the routes' request records.
inline constexpr std::string_view kRemoveTypes[] = {"0", "1"};

// The options are texts although the field is an integer, so a number from the body is checked by
// its text: 2 is refused with a message that quotes "2".
struct JsonReq {
  std::string node_id;
  std::int64_t remove_type = 0;
  static constexpr auto Fields() {
    return std::tuple{Member(&JsonReq::node_id, "NodeId").Json("node_id"),
                      Member(&JsonReq::remove_type, "RemoveType")
                          .Json("removeType", {.optional = true, .options = kRemoveTypes})};
  }
};

// The only required key is `details_required`. Log names and keys differ on purpose of the test
// data: errors quote the key, while the expected records show names such as RequireDetails.
struct FormReq {
  bool details = false;
  std::int64_t offset = 0;
  std::int32_t level = 0;
  static constexpr auto Fields() {
    return std::tuple{Member(&FormReq::details, "RequireDetails").Form("details_required"),
                      Member(&FormReq::offset, "Offset").Form("paging_config.offset", kOptional),
                      Member(&FormReq::level, "Level").Form("level", kOptional)};
  }
};

// `contract_id` is declared for two sources. The JSON key is required in its own right, so a value
// from the path does not satisfy it.
struct PathReq {
  std::string contract_id;
  std::string message;
  static constexpr auto Fields() {
    return std::tuple{
        Member(&PathReq::contract_id, "ContractId").Path("contract_id").Json("contract_id"),
        Member(&PathReq::message, "AcceptMessage").Json("accept_message", kOptional)};
  }
};

// Its `id` is required, which in turn makes a field of this type required wherever that field's
// key is not optional.
struct Inner {
  std::string id;
  static constexpr auto Fields() { return std::tuple{Member(&Inner::id, "Id").Json("id")}; }
};

// Covers the ways a record can be nested: `meta` needs no key and may be missing, `inner` needs
// `id` and may not, and `maybe` is optional both as a key and as a value.
struct NestedReq {
  Meta meta;
  Inner inner;
  std::optional<Meta> maybe;
  List<std::string> ids;
  Bytes key;
  static constexpr auto Fields() {
    return std::tuple{Member(&NestedReq::meta, "Meta").Json("meta"),
                      Member(&NestedReq::inner, "Inner").Json("inner"),
                      Member(&NestedReq::maybe, "Maybe").Json("maybe", kOptional),
                      Member(&NestedReq::ids, "Ids").Json("audit_node_ids", kOptional),
                      Member(&NestedReq::key, "Key").Json("public_key", kOptional)};
  }
};

// With an empty table there is nothing to store, which leaves the parsing of the query and body as
// the thing under test.
struct EmptyReq {
  static constexpr auto Fields() { return std::tuple{}; }
};

// The defaults describe a GET without a body. An unset `length` means that no length was declared,
// which differs from a declared length of 0.
struct Request {
  std::string method = "GET";
  std::vector<PathParam> path{};
  std::string query{};
  std::string content_type{};
  std::optional<std::uint64_t> length{};
  std::string body{};

  // Designated initializers must follow the declaration order of BindInput, so new entries have to
  // keep to that order.
  BindInput Input() const {
    return BindInput{.method = method,
                     .path_params = path,
                     .query = query,
                     .content_type = content_type,
                     .content_length = length,
                     .body = body};
  }
};

Request Json(std::string body, std::string method = "POST") {
  Request r;
  r.method = std::move(method);
  r.content_type = "application/json";
  // Taken before the body is moved away on the next line; after the move the parameter's size is
  // unspecified.
  r.length = body.size();
  r.body = std::move(body);
  return r;
}

Request Query(std::string query) {
  Request r;
  r.query = std::move(query);
  return r;
}

// One row of a binding table. `want_error` is matched as a part of the error text, and
// `want_record` is not looked at when an error is expected.
template <class T>
struct BindCase {
  std::string name;
  Request req;
  std::string want_error;   // empty: binding succeeds
  std::string want_record;  // %+v of the bound record on success
};

template <class T>
void RunCases(const std::vector<BindCase<T>>& cases) {
  for (const BindCase<T>& c : cases) {
    // A fresh record for each case, so fields that a request leaves out show their default values
    // and not those of the previous case.
    T rec;
    errors::Error err = Bind(c.req.Input(), rec);
    if (c.want_error.empty()) {
      // An error converts to true when binding failed; its text is added to the message to explain
      // an unexpected refusal.
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(fmt::format("{:+}", rec), c.want_record) << c.name;
    } else {
      EXPECT_TRUE(err) << c.name;
      EXPECT_NE(err.Text().find(c.want_error), std::string::npos)
          << c.name << ": got " << err.Text();
    }
  }
}

TEST(BindTest, JsonBody) {
  Request text_plain = Json(R"({"node_id":"n1"})");
  text_plain.content_type = "text/plain";
  Request no_length = Json(R"({"node_id":"n1"})");
  no_length.length.reset();
  Request charset = Json(R"({"node_id":"n1"})");
  charset.content_type = "application/json; charset=utf-8";
  // The 100 nested arrays sit under a key that JsonReq does not declare, so the depth limit
  // applies to ignored values as well.
  std::string deep =
      R"({"node_id":"n1","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // The padding alone is kMaxJsonBody bytes and the text around it adds 25 more, so a body cut at
  // the limit loses its closing quote and brace and no longer parses.
  std::string huge = R"({"node_id":"n1","pad":")" + std::string(kMaxJsonBody, 'x') + "\"}";

  // Null counts as absent: it is an error for the required text and leaves 0 in the optional
  // number. The exact key wins even though the differently cased one comes first, and 1.0 is
  // refused for an integer despite its whole value.
  RunCases<JsonReq>({
      {"no body", Request{.method = "DELETE"}, R"(field "node_id" is not set)", ""},
      {"minimal", Json(R"({"node_id":"n1"})"), "", "{NodeId:n1 RemoveType:0}"},
      {"option kept", Json(R"({"node_id":"n1","removeType":1})"), "", "{NodeId:n1 RemoveType:1}"},
      {"option refused", Json(R"({"node_id":"n1","removeType":2})"),
       R"(error: value "2" is not defined in options "[0 1]")", ""},
      {"keys match without case", Json(R"({"NODE_ID":"n1","REMOVETYPE":1})"), "",
       "{NodeId:n1 RemoveType:1}"},
      {"exact key wins", Json(R"({"Node_Id":"b","node_id":"a"})"), "", "{NodeId:a RemoveType:0}"},
      {"unknown keys ignored", Json(R"({"node_id":"n1","other":[1,{}]})"), "",
       "{NodeId:n1 RemoveType:0}"},
      {"text/plain is not read", text_plain, R"(field "node_id" is not set)", ""},
      {"no declared length is not read", no_length, R"(field "node_id" is not set)", ""},
      {"charset parameter", charset, "", "{NodeId:n1 RemoveType:0}"},
      {"not json", Json("node_id=n1"), "invalid JSON body", ""},
      {"empty object", Json("{}"), R"(field "node_id" is not set)", ""},
      {"array", Json(R"([{"node_id":"n1"}])"), "invalid JSON body", ""},
      {"number for text", Json(R"({"node_id":5})"), R"(type mismatch for field "node_id")", ""},
      {"explicit null", Json(R"({"node_id":null})"), R"(field "node_id" is not set)", ""},
      {"null for optional", Json(R"({"node_id":"n1","removeType":null})"), "",
       "{NodeId:n1 RemoveType:0}"},
      {"fraction", Json(R"({"node_id":"n1","removeType":1.0})"), "type mismatch", ""},
      {"text for number", Json(R"({"node_id":"n1","removeType":"1"})"), "type mismatch", ""},
      {"too deep", Json(deep), "invalid JSON body", ""},
      {"invalid utf-8", Json("{\"node_id\":\"\xff\"}"), "invalid JSON body", ""},
      {"cut at 8 MiB", Json(huge), "invalid JSON body", ""},
      {"trailing garbage", Json(R"({"node_id":"n1"} x)"), "invalid JSON body", ""},
  });
}

TEST(BindTest, FormValues) {
  // Query and body disagree on `details_required`, so the result shows which of them was used:
  // true comes from the query, false from the body.
  Request post_form = Query("details_required=true");
  post_form.method = "POST";
  post_form.content_type = "application/x-www-form-urlencoded; charset=utf-8";
  post_form.body = "details_required=false&level=3";
  post_form.length = post_form.body.size();
  // Copied once the POST request is complete, so that the two differ in the method alone. With GET
  // the body is skipped, which gives true from the query and leaves Level at 0.
  Request get_form = post_form;
  get_form.method = "GET";

  // An empty first value makes the key absent even when a later one is filled. The level
  // 3000000000 exceeds the int32 maximum of 2147483647 and is refused, not wrapped. In the escaped
  // key, %5F decodes to the underscore.
  RunCases<FormReq>({
      {"missing", Query(""), R"(field "details_required" is not set)", ""},
      {"present", Query("details_required=true"), "", "{RequireDetails:true Offset:0 Level:0}"},
      {"empty counts as absent", Query("details_required="), "is not set", ""},
      {"first value wins", Query("details_required=&details_required=true"), "is not set", ""},
      {"later values ignored", Query("details_required=1&details_required=x"), "",
       "{RequireDetails:true Offset:0 Level:0}"},
      {"not a boolean", Query("details_required=yes"), "type mismatch", ""},
      {"dotted name", Query("details_required=F&paging_config.offset=-5"), "",
       "{RequireDetails:false Offset:-5 Level:0}"},
      {"not a number", Query("details_required=1&paging_config.offset=abc"), "type mismatch", ""},
      {"int32 overflow", Query("details_required=1&level=3000000000"), "type mismatch", ""},
      {"bad escape", Query("details_required=%zz"), R"(invalid URL escape "%zz")", ""},
      {"cut escape", Query("details_required=tru%6"), R"(invalid URL escape "%6")", ""},
      {"escaped key and plus", Query("details%5Frequired=true&x=a+b%2B"), "",
       "{RequireDetails:true Offset:0 Level:0}"},
      {"body before query", post_form, "", "{RequireDetails:false Offset:0 Level:3}"},
      {"GET body not read", get_form, "", "{RequireDetails:true Offset:0 Level:0}"},
  });
}

TEST(BindTest, PathThenJson) {
  // Path and body carry different ids, c1 and c2, so the bound value shows that the body is
  // applied over the path.
  Request with_body = Json(R"({"contract_id":"c2"})", "PUT");
  with_body.path = {{"contract_id", "c1"}};
  // The path supplies the id here too, yet binding fails because the required JSON key is missing.
  Request without_body = Request{.method = "PUT", .path = {{"contract_id", "c1"}}};
  RunCases<PathReq>({
      {"body wins", with_body, "", "{ContractId:c2 AcceptMessage:}"},
      {"body must carry it", without_body, R"(field "contract_id" is not set)", ""},
  });
}

TEST(BindTest, NestedRecordsListsAndBytes) {
  // A plain record field refuses null even if it may be left out, while a std::optional one takes
  // null as absent. `"maybe":{}` gives a present record with empty fields, not <nil>. Errors name
  // nested keys with a dotted path such as inner.id, and "AQI=" decodes to the bytes 1 and 2.
  RunCases<NestedReq>({
      {"required inner record", Json("{}"), R"("inner" is not set)", ""},
      {"inner key", Json(R"({"inner":{}})"), R"(field "inner.id" is not set)", ""},
      {"all-optional record may be absent", Json(R"({"inner":{"id":"i"}})"), "",
       "{Meta:{Address: Name:} Inner:{Id:i} Maybe:<nil> Ids:[] Key:[]}"},
      {"null for an all-optional record", Json(R"({"meta":null,"inner":{"id":"i"}})"),
       R"(type mismatch for field "meta")", ""},
      {"null for a required record", Json(R"({"inner":null})"), "type mismatch", ""},
      {"null for an optional record", Json(R"({"inner":{"id":"i"},"maybe":null})"), "",
       "{Meta:{Address: Name:} Inner:{Id:i} Maybe:<nil> Ids:[] Key:[]}"},
      {"filled",
       Json(R"({"meta":{"Address":"a"},"inner":{"id":"i"},"maybe":{},)"
            R"("audit_node_ids":["x","y"],"public_key":"AQI="})"),
       "", "{Meta:{Address:a Name:} Inner:{Id:i} Maybe:{Address: Name:} Ids:[x y] Key:[1 2]}"},
      {"record of wrong type", Json(R"({"meta":"x","inner":{"id":"i"}})"),
       R"(type mismatch for field "meta")", ""},
      {"list element of wrong type", Json(R"({"inner":{"id":"i"},"audit_node_ids":[1]})"),
       "type mismatch", ""},
      {"bad base64", Json(R"({"inner":{"id":"i"},"public_key":"!!"})"), "type mismatch", ""},
  });
}

TEST(BindTest, RecordWithoutFieldsStillParsesQueryAndDeclaredJson) {
  // Empty pairs, a key without a value and a value without a key are accepted, but a broken escape
  // or malformed JSON still fails although no field would use it.
  RunCases<EmptyReq>({
      {"any query", Query("a=1&&b&=c"), "", "{}"},
      {"bad escape", Query("a=%"), "invalid URL escape", ""},
      {"declared json must parse", Json("{"), "invalid JSON body", ""},
  });
}

}  // namespace
}  // namespace qel::record
