/*
 * Checks coding negotiation, the type filter and the coding functions directly, then
 * CompressMiddleware as a whole by running prepared answers through a Chain. The chain test sends
 * one GET per case to a handler that gives the case's answer, then compares the headers and body
 * left in the call. Decode undoes each coding so that bodies are compared after a round trip, and
 * Page builds JSON whose length decides which size threshold a case falls under.
 */
#include "framework/rest/middleware/compress.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/rest/middleware/gunzip.h"
#include "framework/rest/testing/chain.h"

namespace qel::rest {
namespace {

// Undoes Compress for the tests. Decoded output is bounded at 1 << 24 bytes (16 MiB), so a test
// body must stay below that. Failures are EXPECTs: the test goes on and the comparison of bodies
// fails as well.
std::string Decode(Coding coding, const std::string& in) {
  std::string out;
  switch (coding) {
    case Coding::kGzip:
      out = in;
      EXPECT_EQ(GunzipBody(out, 1 << 24), GunzipResult::kOk);
      break;
    case Coding::kBrotli: {
      out.resize(1 << 24);
      // The decoder takes the buffer's capacity in `size` and puts the decoded length there, which
      // the resize below then cuts to.
      size_t size = out.size();
      EXPECT_EQ(BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                                        &size, reinterpret_cast<uint8_t*>(out.data())),
                BROTLI_DECODER_RESULT_SUCCESS);
      out.resize(size);
      break;
    }
    case Coding::kZstd: {
      out.resize(1 << 24);
      const size_t size = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
      EXPECT_FALSE(ZSTD_isError(size));
      // An error code is returned as a very large size_t; resizing to it would throw, so a failed
      // decode gives an empty string instead.
      out.resize(ZSTD_isError(size) ? 0 : size);
      break;
    }
    case Coding::kIdentity:
      out = in;
  }
  return out;
}

// JSON of about the size and repetition of a page of node records.
std::string Page(int rows) {
  std::string json = R"({"code":0,"msg":"OK","data":{"list":[)";
  for (int i = 0; i < rows; ++i) {
    // A comma goes before each row but the first, so the list stays valid JSON even with zero
    // rows.
    if (i > 0) json += ",";
    json += R"({"nodeId":"node-)" + std::to_string(i * 7919) + R"(","name":"Node )" +
            std::to_string(i) + R"(","status":"ONLINE","parentId":"root","children":)" +
            std::to_string(i % 5) + "}";
  }
  return json + "]}}";
}

TEST(CompressTest, NegotiatesByWeightThenByTheServersOrder) {
  const std::vector<Coding> all = {Coding::kBrotli, Coding::kZstd, Coding::kGzip};
  const std::vector<Coding> gzip_only = {Coding::kGzip};
  struct Case {
    std::string accept;
    // A reference: the two vectors above must outlive the cases.
    const std::vector<Coding>& offered;
    Coding want;
  };
  // With `*;q=0.5, br;q=0.4`, brotli keeps its own 0.4 while zstd and gzip take 0.5 from the star,
  // and zstd wins the tie as it is offered earlier. With `br;q=0, *`, the zero given by name
  // refuses brotli although the star would admit it. Names and the `q` match in either case, and
  // x-gzip counts as gzip.
  const Case cases[] = {
      {"gzip, deflate, br, zstd", all, Coding::kBrotli},
      {"gzip, deflate, br, zstd", gzip_only, Coding::kGzip},
      {"gzip;q=1.0, br;q=0.5", all, Coding::kGzip},
      {"BR;Q=0.9, Zstd;q=0.95", all, Coding::kZstd},
      {"x-gzip", all, Coding::kGzip},
      {"*", all, Coding::kBrotli},
      {"*;q=0.5, br;q=0.4", all, Coding::kZstd},
      {"br;q=0, *", all, Coding::kZstd},
      {"identity", all, Coding::kIdentity},
      {"", all, Coding::kIdentity},
      {"gzip;q=0", all, Coding::kIdentity},
      {"deflate, compress", all, Coding::kIdentity},
      // A weight that is not a qvalue never makes a coding acceptable.
      {"br;q=2, gzip;q=abc, zstd;q=0.0001", all, Coding::kIdentity},
      {"br;q=0.001", all, Coding::kBrotli},
      {" , gzip ;q=0.3 ,, ", all, Coding::kGzip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(Negotiate(c.accept, c.offered), c.want);
  }
}

TEST(CompressTest, EachCodingDecodesToTheBodyAtEachLevel) {
  const std::string body = Page(200);
  for (Coding coding : {Coding::kGzip, Coding::kBrotli, Coding::kZstd}) {
    SCOPED_TRACE(std::string(CodingName(coding)));
    std::string fast, small;
    // Twice at each level: the per-thread context is reused cleanly.
    for (int round = 0; round < 2; ++round) {
      // ASSERT, since the output is unspecified after a failure and decoding it would tell
      // nothing.
      ASSERT_TRUE(Compress(coding, 1, body, fast));
      ASSERT_TRUE(Compress(coding, 9, body, small));
      EXPECT_EQ(Decode(coding, fast), body);
      EXPECT_EQ(Decode(coding, small), body);
    }
    // The level reaches the encoder.
    EXPECT_NE(small, fast);
  }
}

TEST(CompressTest, CompressesAnswersWorthItAndLeavesTheOthers) {
  CompressionConf conf;
  // These two bounds sort the bodies: under 1024 bytes stays as it is, from there up is
  // compressed, and from 64 KiB up the work goes to a worker.
  conf.MinBytes = 1024;
  conf.OffLoopBytes = 64 * 1024;
  const std::string json = Page(20);
  const std::string large = Page(2000);
  // Guards the fixtures: if Page changed so that its sizes crossed a bound, the cases below would
  // no longer take the paths they are named for.
  ASSERT_GT(json.size(), 1024u);
  ASSERT_LT(json.size(), 64u * 1024);
  ASSERT_GT(large.size(), 64u * 1024);

  auto answer = [](std::string type, std::string body) {
    HttpResponse res{http::status::ok, 11};
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    return res;
  };
  // The body is really plain JSON under a gzip label. That works because the unit must not touch
  // it, so the case wants kIdentity and the body is compared without being gunzipped.
  HttpResponse pre_encoded = answer("application/json", json);
  pre_encoded.set(http::field::content_encoding, "gzip");
  HttpResponse no_transform = answer("application/json", json);
  no_transform.set(http::field::cache_control, "no-transform");
  HttpResponse remote = answer("application/json", json);
  // A strong tag vouches for the exact bytes, which compression changes; the case below therefore
  // expects the same tag in its weak form.
  remote.set(http::field::etag, "\"v1\"");
  remote.set(http::field::vary, "Cookie");
  HttpResponse failed = answer("application/json; charset=utf-8", json);
  failed.result(http::status::bad_gateway);

  struct Case {
    std::string name;
    std::string accept;
    HttpResponse res;
    Coding want;
    std::string vary;
    std::string etag;
  };
  // Vary is expected wherever another Accept-Encoding could have changed the answer, so also for a
  // client that takes identity only. It stays empty where size, type, an existing coding or
  // no-transform rules compression out for every client. The case below the threshold cuts the
  // page to 1000 bytes, just under the 1024 set above.
  const Case cases[] = {
      {"json, zstd first on a tie", "gzip, br, zstd",
       answer("application/json; charset=utf-8", json), Coding::kZstd, "Accept-Encoding", ""},
      {"gzip asked", "gzip", answer("text/html", json), Coding::kGzip, "Accept-Encoding", ""},
      {"large, on a worker", "zstd", answer("application/json", large), Coding::kZstd,
       "Accept-Encoding", ""},
      {"an error envelope", "zstd", failed, Coding::kZstd, "Accept-Encoding", ""},
      {"the remote's validator weakened, its Vary kept", "br", remote, Coding::kBrotli,
       "Cookie, Accept-Encoding", "W/\"v1\""},
      {"identity only: Vary all the same", "identity", answer("application/json", json),
       Coding::kIdentity, "Accept-Encoding", ""},
      {"below the threshold", "br", answer("application/json", json.substr(0, 1000)),
       Coding::kIdentity, "", ""},
      {"packed data", "br", answer("image/png", json), Coding::kIdentity, "", ""},
      {"already encoded", "br", pre_encoded, Coding::kIdentity, "", ""},
      {"no-transform", "br", no_transform, Coding::kIdentity, "", ""},
  };
  std::vector<Chain::Placed> units;
  units.push_back({"Compression", true, std::make_unique<CompressMiddleware>(conf)});
  const Chain chain(std::move(units));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req{http::verb::get, "/x", 11};
    req.set(http::field::accept_encoding, c.accept);
    Call call;
    // The call holds a plain pointer, so `req` must live until the checks are done.
    call.request = &req;
    call.method = "GET";
    test::Answering handler(c.res);
    test::RunRouted(chain, call, handler);
    ASSERT_EQ(handler.runs, 1);
    const HttpResponse& res = call.response;
    // An encoding the handler set itself must come through unchanged; otherwise the header must
    // name the wanted coding. For kIdentity that name is empty, which is also what Beast returns
    // for an absent field.
    const std::string_view sent = c.res[http::field::content_encoding];
    EXPECT_EQ(res[http::field::content_encoding], sent.empty() ? CodingName(c.want) : sent);
    EXPECT_EQ(res[http::field::vary], c.vary);
    EXPECT_EQ(Decode(c.want, res.body()), c.res.body());
    // Metrics and spans still read the envelope's code of an encoded body.
    EXPECT_EQ(AnswerCode(call), EnvelopeCode(c.res));
    // Only compressed answers must shrink; the others were just compared byte for byte.
    if (c.want != Coding::kIdentity) {
      EXPECT_LT(res.body().size(), c.res.body().size());
    }
    // An empty `etag` in a case means the tag is not checked, not that it must be absent.
    if (!c.etag.empty()) {
      EXPECT_EQ(res[http::field::etag], c.etag);
    }
  }
}

// Matching ignores letter case and parameters after the semicolon, and takes the +json and +xml
// suffixes. `application/jsonx` shows that beginning with a known type is not enough, and an
// answer without a type is left alone.
TEST(CompressTest, TypesWorthCompressing) {
  for (const char* type :
       {"application/json", "application/json; charset=utf-8", "text/plain", "TEXT/CSS",
        "application/problem+json", "image/svg+xml", "application/javascript"}) {
    EXPECT_TRUE(CompressibleType(type)) << type;
  }
  for (const char* type : {"", "image/png", "application/octet-stream", "application/zip",
                           "application/jsonx", "font/woff2"}) {
    EXPECT_FALSE(CompressibleType(type)) << type;
  }
}

}  // namespace
}  // namespace qel::rest
