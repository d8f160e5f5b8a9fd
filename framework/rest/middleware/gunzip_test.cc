#include "framework/rest/middleware/gunzip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "framework/rest/testing/gzip.h"

// The largest block the code under test asks for, on this thread, while
// tracking is on.
namespace {
thread_local bool g_tracking = false;
thread_local size_t g_largest_block = 0;
}  // namespace

// Not inlined: where GCC inlines them it pairs a new expression with the
// free() inside and warns of a mismatched new and delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (g_tracking && n > g_largest_block) g_largest_block = n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return ::operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qel::rest {
namespace {

using test::Gzip;

constexpr size_t kLimit = 1 << 20;

struct Decoded {
  GunzipResult result;
  std::string body;
  size_t largest_block;
};

Decoded Decode(std::string body, uint64_t limit) {
  g_largest_block = 0;
  g_tracking = true;
  GunzipResult result = GunzipBody(body, limit);
  g_tracking = false;
  return {result, std::move(body), g_largest_block};
}

// Text that compresses about as well as a JSON body, not to nothing.
std::string Text(size_t n) {
  std::string s(n, ' ');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

// `gz` with the decoded size its trailer announces replaced by `size`.
std::string Announcing(std::string gz, uint32_t size) {
  for (int i = 0; i < 4; ++i) gz[gz.size() - 4 + i] = static_cast<char>(size >> (8 * i));
  return gz;
}

TEST(GunzipBodyTest, DecodesWithinTheLimitAndNeverAllocatesPastIt) {
  const std::string text = Text(300000);
  const std::string gz = Gzip(text);
  struct Case {
    const char* name;
    std::string input;
    GunzipResult result;
    std::string body;  // what the body holds afterwards
  };
  const Case cases[] = {
      {"at the limit", Gzip(std::string(kLimit, 'a')), GunzipResult::kOk, std::string(kLimit, 'a')},
      {"one byte over", Gzip(std::string(kLimit + 1, 'a')), GunzipResult::kTooLarge, ""},
      {"a bomb", Gzip(std::string(16 * kLimit, 'a')), GunzipResult::kTooLarge, ""},
      {"empty", Gzip(""), GunzipResult::kOk, ""},
      {"two members", Gzip("first ") + Gzip("second"), GunzipResult::kOk, "first second"},
      {"a small member after a large one", gz + Gzip("!"), GunzipResult::kOk, text + "!"},
      {"trailer announcing more than there is", Announcing(gz, 1000 * gz.size()),
       GunzipResult::kInvalid, ""},
      {"trailer announcing far too much", Announcing(gz, UINT32_MAX), GunzipResult::kInvalid, ""},
      {"trailer announcing too little", Announcing(gz, 1), GunzipResult::kInvalid, ""},
      {"member then garbage", gz + "garbage", GunzipResult::kInvalid, ""},
      {"truncated", gz.substr(0, gz.size() - 5), GunzipResult::kInvalid, ""},
      {"not gzip", "plain", GunzipResult::kInvalid, ""},
      {"no bytes", "", GunzipResult::kInvalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.input, kLimit);
    EXPECT_EQ(d.result, c.result);
    // A refused body is left as it came.
    EXPECT_TRUE(d.body == (c.result == GunzipResult::kOk ? c.body : c.input));
    EXPECT_LE(d.largest_block, kLimit + 1);
  }
}

TEST(GunzipBodyTest, AnHonestBodyTakesOneBlockOfItsSize) {
  const std::string text = Text(300000);
  Decoded d = Decode(Gzip(text), kLimit);
  ASSERT_EQ(d.result, GunzipResult::kOk);
  EXPECT_TRUE(d.body == text);
  EXPECT_EQ(d.body.capacity(), text.size());
  EXPECT_EQ(d.largest_block, text.size() + 1);
}

}  // namespace
}  // namespace qel::rest
