/*
 * Exercises FormBoundary, FormReader and ParseForm on bodies put together by Part, all with the
 * boundary XyZ. One body is fed in several chunk sizes and must give the same form each time.
 * Other tests check that a large file goes to disk and leaves nothing in its directory, and that
 * broken or oversized bodies give the exact error text and keep the parts completed before it.
 */
#include "framework/multipart/multipart.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qel::multipart {
namespace {

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// Builds one part with its opening delimiter. The final line break already belongs to the next
// delimiter, so parts can be joined directly and the body is closed by appending "--XyZ--".
std::string Part(std::string_view disposition, std::string_view body,
                 std::string_view extra_header = "") {
  std::string out = "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n";
  if (!extra_header.empty()) out += std::string(extra_header) + "\r\n";
  return out + "\r\n" + std::string(body) + "\r\n";
}

// Null means that the form has no such field, which differs from a field holding one empty value.
const std::vector<std::string>* Values(const Form& f, std::string_view name) {
  for (const auto& [k, v] : f.values) {
    if (k == name) return &v;
  }
  return nullptr;
}
const std::vector<File>* Files(const Form& f, std::string_view name) {
  for (const auto& [k, v] : f.files) {
    if (k == name) return &v;
  }
  return nullptr;
}

TEST(FormBoundaryTest, ContentTypes) {
  EXPECT_EQ(FormBoundary("multipart/form-data; boundary=abc").value, "abc");
  EXPECT_EQ(FormBoundary("Multipart/Form-Data; charset=x; BOUNDARY=\"a b:c\"").value, "a b:c");
  // The cases fail at different points: "boundary=" and the unclosed quote while parsing the
  // parameters, the line break in the boundary's character check, and the other types by
  // comparison.
  for (std::string_view bad :
       {"application/json", "multipart/form-data", "multipart/mixed; boundary=a",
        "multipart/form-data; boundary=", "multipart/form-data; boundary=\"a\nb\"", "",
        "multipart/form-data; boundary=\"unclosed"}) {
    EXPECT_TRUE(FormBoundary(bad).error) << bad;
  }
}

TEST(FormReaderTest, ValuesAndFilesInEveryChunking) {
  const std::string body = "preamble\r\n" + Part("form-data; name=\"a\"", "one") +
                           Part("form-data; name=\"a\"", "two\r\n--XyZnot-a-delimiter") +
                           Part("form-data; name=\"up\"; filename=\"r.tar.gz\"", "\x1f\x8b data",
                                "Content-Type: application/gzip") +
                           Part("form-data; name=\"up\"; filename=\"second.txt\"", "") +
                           Part("form-data; name=\"u8\"; filename*=UTF-8''%E6%96%87.txt", "x") +
                           Part("attachment; name=\"skipped\"", "nope") +
                           Part("form-data; name=\"empty\"", "") + "--XyZ--\r\nepilogue";
  // The whole body covers the path without waiting; one byte at a time splits every delimiter,
  // line break and header block across writes.
  for (size_t chunk : {body.size(), size_t{1}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE(chunk);
    FormReader reader("XyZ");
    for (size_t at = 0; at < body.size(); at += chunk) {
      ASSERT_FALSE(reader.Write(std::string_view(body).substr(at, chunk)));
    }
    ASSERT_FALSE(reader.Finish());
    const Form& f = reader.form();
    ASSERT_NE(Values(f, "a"), nullptr);
    // Both values of "a" share one entry in body order, and the second keeps its lookalike
    // delimiter as plain data.
    EXPECT_EQ(*Values(f, "a"), (std::vector<std::string>{"one", "two\r\n--XyZnot-a-delimiter"}));
    ASSERT_NE(Values(f, "empty"), nullptr);
    EXPECT_EQ(*Values(f, "empty"), std::vector<std::string>{""});
    // An "attachment" part is read past without an error and leaves no entry.
    EXPECT_EQ(Values(f, "skipped"), nullptr);
    const std::vector<File>* up = Files(f, "up");
    ASSERT_NE(up, nullptr);
    ASSERT_EQ(up->size(), 2u);
    EXPECT_EQ((*up)[0].filename(), "r.tar.gz");
    EXPECT_EQ((*up)[0].content_type(), "application/gzip");
    EXPECT_EQ((*up)[0].ReadAt(0, 100).value, "\x1f\x8b data");
    EXPECT_EQ((*up)[1].size(), 0);
    ASSERT_NE(Files(f, "u8"), nullptr);
    // The name comes from "filename*" alone, with %E6%96%87 decoded into three bytes.
    EXPECT_EQ((*Files(f, "u8"))[0].filename(), "\xe6\x96\x87.txt");
  }
}

TEST(FormReaderTest, LargeFilesGoToTemporaryFilesThatVanish) {
  const std::string dir = ::testing::TempDir() + "multipart_tmp";
  std::filesystem::create_directories(dir);
  std::string big(300 * 1024, 'z');
  // One differing byte makes the read at 12340 sensitive to its offset: the q must be the sixth of
  // the ten bytes.
  big[12345] = 'q';
  const std::string body = Part("form-data; name=\"f\"; filename=\"big.bin\"", big) +
                           Part("form-data; name=\"g\"; filename=\"small.txt\"", "tiny") +
                           "--XyZ--";
  Options options;
  // The 300 KiB file exceeds these 64 KiB and goes to disk. It isn't charged to the budget, so the
  // small file after it stays in memory.
  options.max_memory = 64 * 1024;
  options.temp_dir = dir;
  {
    auto [form, err] = ParseForm(body, kType, options);
    ASSERT_FALSE(err) << err.Text();
    const File& f = (*Files(form, "f"))[0];
    EXPECT_EQ(f.size(), static_cast<int64_t>(big.size()));
    EXPECT_EQ(f.ReadAt(12340, 10).value, big.substr(12340, 10));
    // Only three bytes remain at this offset, so asking for ten returns three.
    EXPECT_EQ(f.ReadAt(static_cast<int64_t>(big.size()) - 3, 10).value, "zzz");
    EXPECT_EQ((*Files(form, "g"))[0].ReadAt(0, 10).value, "tiny");
  }
  // The temporary files were never linked into the directory, or are gone.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(FormReaderTest, BrokenBodies) {
  struct Case {
    std::string name;
    std::string body;
    std::string want_error;
    // Values expected in the form beside the error.
    size_t want_complete_values;
  };
  // A part is complete only once the next delimiter is recognised. The first case therefore keeps
  // its value "1", while the second, which ends after the part's line break, keeps none.
  const Case cases[] = {
      {"truncated in a part", Part("form-data; name=\"a\"", "1") + "--XyZ\r\nContent-Dis",
       "multipart: unexpected end of body", 1},
      {"no closing delimiter", Part("form-data; name=\"a\"", "1"),
       "multipart: unexpected end of body", 0},
      {"not multipart at all", "{\"json\":true}", "multipart: unexpected end of body", 0},
      {"header line without colon", "--XyZ\r\nbroken\r\n\r\nx\r\n--XyZ--",
       "multipart: malformed MIME header line", 0},
      {"garbage after delimiter", "--XyZ  x\r\n", "multipart: malformed boundary line", 0},
      {"values over the memory budget",
       Part("form-data; name=\"a\"", std::string(2000, 'v')) + "--XyZ--",
       "multipart: message too large", 0},
  };
  Options options;
  options.max_memory = 1000;
  for (const Case& c : cases) {
    auto [form, err] = ParseForm(c.body, kType, options);
    EXPECT_EQ(err.Text(), c.want_error) << c.name;
    size_t n = 0;
    for (const auto& [k, v] : form.values) n += v.size();
    EXPECT_EQ(n, c.want_complete_values) << c.name;
  }
  Options few;
  // The third part's headers trigger the error, though each part by itself is valid.
  few.max_parts = 2;
  std::string many;
  for (int i = 0; i < 3; ++i) many += Part("form-data; name=\"p\"", "x");
  EXPECT_EQ(ParseForm(many + "--XyZ--", kType, few).second.Text(), "multipart: too many parts");
}

}  // namespace
}  // namespace qel::multipart
