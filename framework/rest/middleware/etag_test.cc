/*
 * Checks the tag function and the If-None-Match comparison on their own, then ETag and Compression
 * together in one chain. Get sends a single request through that chain and copies what the client
 * would see into a Seen. The last test feeds tags from earlier answers back as conditions, so its
 * later steps depend on the first ones.
 */
#include "framework/rest/middleware/etag.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/rest/middleware/compress.h"
#include "framework/rest/testing/chain.h"

namespace qel::rest {
namespace {

TEST(ETagTest, TagsAreStrongAndFollowTheExactBytes) {
  const std::string tag = EntityTag(R"({"code":0})");
  // 128 bits make 32 hex digits, plus the two quotes.
  EXPECT_EQ(tag.size(), 34u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(EntityTag(R"({"code":0})"), tag);
  EXPECT_NE(EntityTag(R"({"code":1})"), tag);
  // The same JSON value with one more blank gets another tag: bytes count, not meaning.
  EXPECT_NE(EntityTag(R"({"code":0} )"), tag);
  EXPECT_NE(EntityTag(""), tag);
}

TEST(ETagTest, IfNoneMatchIsComparedWeakly) {
  const std::string tag = "\"abc\"";
  struct Case {
    std::string header;
    bool holds;
  };
  // A comma inside quotes belongs to the tag, so `"ab,c"` is one entry. A longer tag with the same
  // beginning does not match, and an unquoted or unclosed one ends the comparison as not held.
  const Case cases[] = {
      {"\"abc\"", true},
      {"W/\"abc\"", true},
      {"\"x\", \"abc\"", true},
      {"\"x\",W/\"abc\"", true},
      {"*", true},
      {"\"ab,c\", \"abd\"", false},
      {"\"abcd\"", false},
      {"abc", false},
      {"\"abc", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoneMatchHolds(c.header, tag), c.holds) << c.header;
  }
}

// One GET through ETag and Compression as the chain places them.
struct Seen {
  int status = 0;
  std::string etag;
  std::string body;
  std::string encoding;
  std::string vary;
  int runs = 0;
};

// An empty `if_none_match` or `accept` means that header is not sent. Without a condition ETag
// does not wrap the request and tags the answer in Leave; with one, Handle does both the tagging
// and the comparison.
Seen Get(const Chain& chain, const HttpResponse& answer, const RouteInfo& route,
         std::string_view if_none_match, std::string_view accept = "", std::string method = "GET") {
  HttpRequest req{http::verb::get, "/x", 11};
  if (!if_none_match.empty()) req.set(http::field::if_none_match, if_none_match);
  if (!accept.empty()) req.set(http::field::accept_encoding, accept);
  Call call;
  call.request = &req;
  // The unit under test goes by this field; the verb in `req` stays GET even when another method
  // is passed.
  call.method = std::move(method);
  call.route = &route;
  test::Answering handler(answer);
  test::RunRouted(chain, call, handler);
  const HttpResponse& res = call.response;
  return {static_cast<int>(res.result_int()),
          std::string(res[http::field::etag]),
          res.body(),
          std::string(res[http::field::content_encoding]),
          std::string(res[http::field::vary]),
          handler.runs};
}

TEST(ETagTest, UnchangedAnswersAre304WithoutABodyInEachCoding) {
  std::vector<Chain::Placed> units;
  // ETag must come first: it then sees the answer after Compression has finished with it.
  units.push_back({"ETag", true, std::make_unique<ETagMiddleware>()});
  units.push_back({"Compression", true, std::make_unique<CompressMiddleware>(CompressionConf{})});
  const Chain chain(std::move(units));
  HttpResponse answer{http::status::ok, 11};
  answer.set(http::field::content_type, "application/json; charset=utf-8");
  // The 3000 blanks make the body long enough to be compressed under the default settings.
  answer.body() = R"({"code":0,"msg":"OK","data":{"list":[)" + std::string(3000, ' ') + "]}}";
  RouteInfo route;
  route.conditional = true;

  const Seen plain = Get(chain, answer, route, "");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.etag, EntityTag(answer.body()));
  const Seen br = Get(chain, answer, route, "", "br");
  EXPECT_EQ(br.encoding, "br");
  // The tag names the bytes sent: one per coding, each strong.
  EXPECT_EQ(br.etag, EntityTag(br.body));
  EXPECT_NE(br.etag, plain.etag);

  const Seen again = Get(chain, answer, route, "\"other\", " + br.etag, "br");
  // The handler still runs for a 304, as the tag can only be computed from its answer.
  EXPECT_EQ(again.runs, 1);
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.etag, br.etag);
  // Content-Encoding describes a body, so it goes with it, while the tag and Vary stay.
  EXPECT_EQ(again.encoding, "");
  EXPECT_EQ(again.vary, "Accept-Encoding");
  // The client's copy is in another coding than it now takes: sent in full.
  EXPECT_EQ(Get(chain, answer, route, br.etag, "gzip").status, 200);
  EXPECT_EQ(Get(chain, answer, route, plain.etag).status, 304);
  EXPECT_EQ(Get(chain, answer, route, "*").status, 304);

  // Only 200 answers of GET on the routes that allow it are tagged.
  HttpResponse failed = answer;
  failed.result(http::status::bad_gateway);
  // `*` matches whatever tag there is, so the 502 coming through shows that the status is tested
  // before the condition.
  const Seen refused = Get(chain, failed, route, "*");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.etag, "");
  // Left at its defaults, this route does not allow validation: even a matching tag gets the full
  // 200.
  RouteInfo other;
  EXPECT_EQ(Get(chain, answer, other, plain.etag).status, 200);
  EXPECT_EQ(Get(chain, answer, other, "").etag, "");
  EXPECT_EQ(Get(chain, answer, route, plain.etag, "", "POST").etag, "");
}

}  // namespace
}  // namespace qel::rest
