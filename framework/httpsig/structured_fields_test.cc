#include "framework/httpsig/structured_fields.h"

#include <gtest/gtest.h>

namespace qel::httpsig::sf {
namespace {

// The canonical form of a parsed dictionary, for comparing.
std::string Canonical(const Dictionary& dict) {
  std::string out;
  for (const auto& [key, member] : dict) {
    if (!out.empty()) out += ", ";
    out += key;
    if (const Item* item = std::get_if<Item>(&member)) {
      if (const bool* b = std::get_if<bool>(&item->value); b != nullptr && *b) {
        AppendParameters(out, item->params);
        continue;
      }
      out += "=";
      AppendItem(out, *item);
    } else {
      out += "=";
      AppendInnerList(out, std::get<InnerList>(member));
    }
  }
  return out;
}

TEST(StructuredFieldsTest, ParsesDictionariesToTheirCanonicalForm) {
  const struct {
    std::string_view in;
    std::string_view canonical;
  } cases[] = {
      {R"(sig1=("@method" "@target-uri");created=1618884473;keyid="k")",
       R"(sig1=("@method" "@target-uri");created=1618884473;keyid="k")"},
      {"a=1,   b=?0 ,c", "a=1, b=?0, c"},
      {"a=:AQID:", "a=:AQID:"},
      {"a=:AQI:", "a=:AQI=:"},  // padding may be left out
      {"a=-12.50", "a=-12.5"},
      {"a=1.0", "a=1.0"},
      {R"(a="x\"y\\z")", R"(a="x\"y\\z")"},
      {"a=tok/en:x", "a=tok/en:x"},
      {"a=();p", "a=();p"},
      {"a=( 1  2 );x=?1", "a=(1 2);x"},
      {"a=1;b;c=2, a=3", "a=3"},  // a repeated key keeps its place, takes the last value
      {"a=1;p=1;p=2", "a=1;p=2"},
      {" a=1 ", "a=1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::optional<Dictionary> dict = ParseDictionary(c.in);
    ASSERT_TRUE(dict.has_value()) << c.in;
    EXPECT_EQ(Canonical(*dict), c.canonical) << c.in;
  }
}

TEST(StructuredFieldsTest, RefusesWhatTheGrammarDoesNotAllow) {
  const std::string_view bad[] = {
      "A=1",                 // keys are lowercase
      "a=1,",                // trailing comma
      "a=1,,b=2",            //
      "a=1 b=2",             // no comma
      "a=\"unterminated",    //
      "a=\"bad\\escape\"",   //
      "a=\"tab\there\"",     //
      "a=:not base64!:",     //
      "a=:AQID",             // unterminated byte sequence
      "a=?2",                //
      "a=1234567890123456",  // 16 digits
      "a=1234567890123.5",   // 13 integer digits
      "a=1.2345",            // 4 fraction digits
      "a=1.",                //
      "a=(1 2",              // unterminated inner list
      "a=(1,2)",             //
      "a=((1))",             // no nesting
      "a=@1659578233",       // dates are not RFC 8941
      "a=%\"x\"",            // nor display strings
      "a=1;",                //
      "a=1;B=2",             //
      "a=-",                 //
  };
  for (std::string_view in : bad) EXPECT_FALSE(ParseDictionary(in).has_value()) << in;
}

// Strings are scanned eight characters at a time: every byte, at every
// place of a word and in the tail after the last whole word, is taken or
// refused as the grammar says; the writer escapes a quote and a backslash
// between long runs.
TEST(StructuredFieldsTest, ReadsEveryCharacterOfLongStringsWhereverItStands) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool plain = byte >= 0x20 && byte <= 0x7e && c != '"' && c != '\\';
    for (size_t at = 0; at < 21; ++at) {
      std::string text(21, 'k');
      text[at] = c;
      std::optional<Dictionary> dict = ParseDictionary("a=\"" + text + "\"");
      ASSERT_EQ(dict.has_value(), plain) << byte << " at " << at;
      if (!plain) continue;
      const std::string* got = std::get_if<std::string>(&std::get<Item>(*Find(*dict, "a")).value);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, text) << byte << " at " << at;
    }
  }
  std::string escaped;
  AppendString(escaped, std::string(9, 'k') + "\"\\" + std::string(9, 'k') + "\\");
  EXPECT_EQ(escaped, "\"kkkkkkkkk\\\"\\\\kkkkkkkkk\\\\\"");
  EXPECT_EQ(Canonical(*ParseDictionary("a=" + escaped)), "a=" + escaped);
}

TEST(StructuredFieldsTest, ReadsTypedValues) {
  std::optional<Dictionary> dict =
      ParseDictionary(R"(s=("a" "b";x=1);n=-7;d=2.25;t=tok;b=:AAE=:;f=?0)");
  ASSERT_TRUE(dict.has_value());
  const InnerList& list = std::get<InnerList>(*Find(*dict, "s"));
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(std::get<std::string>(list.items[1].value), "b");
  EXPECT_EQ(std::get<int64_t>(*Find(list.items[1].params, "x")), 1);
  EXPECT_EQ(std::get<int64_t>(*Find(list.params, "n")), -7);
  EXPECT_EQ(std::get<Decimal>(*Find(list.params, "d")).thousandths, 2250);
  EXPECT_EQ(std::get<Token>(*Find(list.params, "t")).name, "tok");
  EXPECT_EQ(std::get<Bytes>(*Find(list.params, "b")).bytes, std::string("\0\1", 2));
  EXPECT_EQ(std::get<bool>(*Find(list.params, "f")), false);
  EXPECT_EQ(Find(list.params, "none"), nullptr);
}

}  // namespace
}  // namespace qel::httpsig::sf
