/*
 * Pins the conversion between backend protobuf messages and the API's records by comparing exact
 * text. Cases give a message in protobuf text format, which Parse reads; Convert writes the
 * converted record as JSON, while Viewed also demands that the view and the converter agree byte
 * for byte. Time texts depend on the local zone, so the tests that print times run on ZoneTest and
 * set a zone before converting. The last test goes the other way, from API request records to
 * backend requests.
 */
#include "cmd/qel-bff-api/internal/converter/converter.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "framework/record/json.h"
#include "framework/text/testing/fixed_zone.h"

namespace qel::app::converter {
namespace {

using ZoneTest = testing::FixedZoneTest;

template <class M>
M Parse(const std::string& text) {
  M m;
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a parse
  // error the test goes on with whatever `m` holds, and the printed text tells which input was at
  // fault.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Parses `text` as a backend message and writes the converted record as JSON.
template <class M, class F>
std::string Convert(const std::string& text, F convert) {
  // `m` outlives the conversion and the writing: the converter gets only a pointer, so a record
  // that points into the message is still valid inside ToJson.
  M m = Parse<M>(text);
  return record::ToJson(convert(&m));
}

// Parses `text` and writes it through the view kView, as answers are
// written; the record the converter `convert` makes of it must write the
// same bytes.
template <const auto& kView, class F>
std::string Viewed(const std::string& text, F convert) {
  using M = typename record::ViewType<kView>::Source;
  // The message type comes from the view itself, so a caller names only kView, and `convert` must
  // accept a pointer to that same type.
  M m = Parse<M>(text);
  std::string viewed = record::ToJson(record::From<kView>{&m});
  // A mismatch is reported here without stopping; the view's text is still returned, so the
  // caller's comparison with its expected JSON fails or passes on its own.
  EXPECT_EQ(record::ToJson(convert(&m)), viewed) << text;
  return viewed;
}

// Zones are POSIX TZ strings, whose offset counts west of UTC: CST-8 is eight hours east, so
// second 1700000000 (22:13:20 UTC) prints as 06:13:20 of the next day, and EST5 moves second 0
// back to 19:00 on the last day of 1969. Fractions of a second are cut, but nanos outside 0 to
// 999999999 shift the second: 1500000000 carries one up (:21) and -1 borrows one (:19).
TEST_F(ZoneTest, TimeText) {
  struct Case {
    const char* zone;
    std::int64_t seconds;
    std::int32_t nanos;
    std::string want;
  };
  const Case cases[] = {
      {"CST-8", 1700000000, 999999999, "2023-11-15T06:13:20+08:00"},
      {"UTC0", 1700000000, 999999999, "2023-11-14T22:13:20Z"},
      {"UTC0", 1700000000, 1500000000, "2023-11-14T22:13:21Z"},
      {"UTC0", 1700000000, -1, "2023-11-14T22:13:19Z"},
      {"EST5", 0, 0, "1969-12-31T19:00:00-05:00"},
      {"IST-5:30", 0, 0, "1970-01-01T05:30:00+05:30"},
  };
  for (const Case& c : cases) {
    SetZone(c.zone);
    google::protobuf::Timestamp t;
    t.set_seconds(c.seconds);
    t.set_nanos(c.nanos);
    EXPECT_EQ(ProtoTime2LocalTimeString(&t), c.want) << c.zone << " " << c.seconds;
  }
  // An absent time gives empty text, unlike a present time of zero seconds, which prints the
  // epoch.
  EXPECT_EQ(ProtoTime2LocalTimeString(nullptr), "");
}

// Each backend message converts to the JSON the front end reads.
TEST_F(ZoneTest, BackendMessagesToJson) {
  // The cases hold closures that run only in the loop at the end, so this zone is in force for
  // each of them.
  SetZone("CST-8");
  struct Case {
    std::string name;
    std::function<std::string()> convert;
    std::string want;
  };
  const Case cases[] = {
      {"full node",
       [] {
         // `communicate_at` is present with zero seconds, so it prints the epoch in local time and
         // not an empty string. The unset is_root is still written, as false, and the & in the
         // name comes out escaped.
         return Viewed<kNodeView>(
             R"(id: "n1" is_current: true level: 2 parent_node_id: "p" contract_id: "c"
                meta { address: "10.0.0.1" name: "A&B" port: "443" realm: "r" }
                create_at { seconds: 1700000000 } communicate_at { seconds: 0 }
                online_status: true)",
             [](const pb::CascadingNode* m) { return ProtoCascadingNode2Api(m); });
       },
       R"({"id":"n1","is_current":true,"is_root":false,"level":2,"parent_node_id":"p",)"
       R"("meta":{"address":"10.0.0.1","name":"A\u0026B","port":"443","realm":"r"},)"
       R"("contract_id":"c","create_at":"2023-11-15T06:13:20+08:00",)"
       R"("communicate_at":"1970-01-01T08:00:00+08:00","online_status":true})"},
      {"node without meta and times",
       [] {
         // An unset `meta` is written as null, but unset times as empty strings.
         return Viewed<kNodeView>(
             "id: \"n\"", [](const pb::CascadingNode* m) { return ProtoCascadingNode2Api(m); });
       },
       R"({"id":"n","is_current":false,"is_root":false,"level":0,"parent_node_id":"",)"
       R"("meta":null,"contract_id":"","create_at":"","communicate_at":"","online_status":false})"},
      {"absent node", [] { return record::ToJson(ProtoCascadingNode2Api(nullptr)); }, "null"},
      {"contract without lists, keys and times",
       [] {
         // An empty list and an empty key both become null, not [] or "", even though
         // accept_public_key is set explicitly here.
         return Convert<pb::NodeContract>(
             R"(id: "c" contract_type: CrossNodeTrust
                                         accept_public_key: "" finish_at { seconds: 0 })",
             [](const pb::NodeContract* m) { return ProtoContract2Api(m); });
       },
       R"({"id":"c","source_node_id":"","target_node_id":"","auditNode_ids":null,)"
       R"("target_node_meta":null,"contract_type":1,"contract_status":0,"apply_message":"",)"
       R"("accept_message":"","reject_message":"","create_at":"","approved_at":"",)"
       R"("confirm_at":"","finist_at":"1970-01-01T08:00:00+08:00","accept_public_key":null,)"
       R"("target_public_key":null})"},
      {"contract with lists, keys and an unknown status",
       [] {
         pb::NodeContract c = Parse<pb::NodeContract>(
             R"(id: "c" audit_node_ids: "a2" audit_node_ids: "a1" target_node_meta { realm: "x" }
                accept_public_key: "\001\002\003" target_public_key: "k")");
         // The cast puts in a status by number, and that number must come out as it is. The ids
         // keep their order (a2 before a1), and keys are the base64 of their raw bytes: 01 02 03
         // gives AQID, the single byte k gives aw==.
         c.set_contract_status(static_cast<pb::ContractStatus>(12));
         return record::ToJson(ProtoContract2Api(c));
       },
       R"({"id":"c","source_node_id":"","target_node_id":"","auditNode_ids":["a2","a1"],)"
       R"("target_node_meta":{"address":"","name":"","port":"","realm":"x"},"contract_type":0,)"
       R"("contract_status":12,"apply_message":"","accept_message":"","reject_message":"",)"
       R"("create_at":"","approved_at":"","confirm_at":"","finist_at":"",)"
       R"("accept_public_key":"AQID","target_public_key":"aw=="})"},
      {"contract summary without creation time",
       [] {
         // The summary treats a missing creation time differently from the full contract: it
         // prints the epoch, not "". The reject message is set in the input to show that the
         // summary leaves it out.
         return Viewed<kContractInfoView>(
             R"(id: "c" contract_status: APPROVED apply_message: "hi" reject_message: "no")",
             [](const pb::NodeContract* m) { return ProtoCascadingContract2Api(m); });
       },
       R"({"id":"c","contract_status":2,"apply_message":"hi","accept_message":"",)"
       R"("create_at":"1970-01-01T08:00:00+08:00"})"},
      {"contract answer without contract",
       [] {
         pb::GetContractResponse empty;
         return record::ToJson(ProtoGetContractResponse2Api(&empty));
       },
       R"({"contract":null})"},
      {"children page without details or ids",
       [] {
         // With nothing in either, the id list is written as null but the details map as {}.
         return Viewed<kChildrenNodesView>("count: 0 total: 7",
                                           [](const pb::GetCurrentNodeChildrenNodesResponse* m) {
                                             return ProtoGetCurrentNodeChildrenNodesResponse2Api(m);
                                           });
       },
       R"({"count":0,"total":7,"children_node_ids":null,"node_details":{}})"},
      {"children page with details in key order",
       [] {
         // Ids stay in the order the backend sent them, b then a, while the details come out
         // sorted by key, a then b.
         return Viewed<kChildrenNodesView>(
             R"(children_node_ids: "b" children_node_ids: "a" count: 2 total: 2
                    node_details { key: "b" value { id: "b" } }
                    node_details { key: "a" value { id: "a" is_root: true } })",
             [](const pb::GetCurrentNodeChildrenNodesResponse* m) {
               return ProtoGetCurrentNodeChildrenNodesResponse2Api(m);
             });
       },
       R"({"count":2,"total":2,"children_node_ids":["b","a"],"node_details":{)"
       R"("a":{"id":"a","is_current":false,"is_root":true,"level":0,"parent_node_id":"",)"
       R"("meta":null,"contract_id":"","create_at":"","communicate_at":"","online_status":false},)"
       R"("b":{"id":"b","is_current":false,"is_root":false,"level":0,"parent_node_id":"",)"
       R"("meta":null,"contract_id":"","create_at":"","communicate_at":"","online_status":false}}})"},
      {"current node answer, negative nanos borrowing a second",
       [] {
         // 10 seconds and -1 nanos lie just before second 10, so the time is cut to second 9:
         // 08:00:09 at +08:00.
         return Viewed<kGetCurrentNodeView>(
             R"(node_id: "n" node_detail { id: "n" create_at { seconds: 10 nanos: -1 } })",
             [](const pb::GetCurrentNodeResponse* m) {
               return record::Make<kGetCurrentNodeView>(*m);
             });
       },
       R"({"node_id":"n","node_detail":{"id":"n","is_current":false,"is_root":false,"level":0,)"
       R"("parent_node_id":"","meta":null,"contract_id":"","create_at":"1970-01-01T08:00:09+08:00",)"
       R"("communicate_at":"","online_status":false}})"},
      {"current node answer without detail",
       [] {
         return Viewed<kGetCurrentNodeView>(R"(node_id: "n")",
                                            [](const pb::GetCurrentNodeResponse* m) {
                                              return record::Make<kGetCurrentNodeView>(*m);
                                            });
       },
       R"({"node_id":"n","node_detail":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.convert(), c.want) << c.name;
}

TEST(ConverterTest, ContractQueryAlwaysCarriesPagingAndFilter) {
  types::QueryContractsRequest empty;
  auto req = ApiQueryContractsRequest2Ptoto(&empty);
  // ASSERT, since the lines below dereference the optional.
  ASSERT_TRUE(req.has_value());
  EXPECT_TRUE(req->has_paging_config());
  EXPECT_TRUE(req->has_filter_option());
  // Both sub-messages must be sent even when empty; the debug text shows them present with nothing
  // inside.
  EXPECT_EQ(req->ShortDebugString(), "paging_config { } filter_option { }");

  types::QueryContractsRequest full;
  full.paging_config = {.offset = -5, .limit = 10};
  // The API's filters are 64-bit and the backend's enum values 32-bit: 2^32 + 2 keeps only its low
  // 32 bits and arrives as 2, while -1 stays -1.
  full.filter_option.status_filters = {(std::int64_t{1} << 32) + 2, -1};
  full.filter_option.type_filters = {1};
  full.filter_option.source_node_filters = {"s"};
  // The empty id is passed on and not dropped, hence the size of 2 expected below.
  full.filter_option.contract_id_filters = {"", "c"};
  req = ApiQueryContractsRequest2Ptoto(&full);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->paging_config().offset(), -5);
  EXPECT_EQ(req->paging_config().limit(), 10);
  // ASSERT on the size, because reading elements 0 and 1 of a shorter list would be out of range.
  ASSERT_EQ(req->filter_option().status_filters_size(), 2);
  EXPECT_EQ(req->filter_option().status_filters(0), 2);
  EXPECT_EQ(req->filter_option().status_filters(1), -1);
  EXPECT_EQ(req->filter_option().type_filters(0), pb::CrossNodeTrust);
  EXPECT_EQ(req->filter_option().source_node_filters(0), "s");
  EXPECT_EQ(req->filter_option().contract_id_filters_size(), 2);

  // A null request or filter yields no message at all, which differs from the empty one above.
  EXPECT_FALSE(ApiQueryContractsRequest2Ptoto(nullptr).has_value());
  EXPECT_FALSE(ApiContractFilterOption2Proto(nullptr).has_value());
}

}  // namespace
}  // namespace qel::app::converter
