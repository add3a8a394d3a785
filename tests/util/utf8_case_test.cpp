#include "util/utf8_case.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::util {
namespace {

TEST(Utf8Case, UpperAndLowerCases) {
  struct Case {
    const char* lower;
    const char* upper;
  };
  // Pairs that map onto each other in both directions.
  const Case pairs[] = {
      {"alex_99", "ALEX_99"},
      {"éàçñøþ", "ÉÀÇÑØÞ"},        // Latin-1
      {"āăőžŋ", "ĀĂŐŽŊ"},          // Latin Extended-A, alternating pairs
      {"ĺľłńňŷźż", "ĹĽŁŃŇŶŹŻ"},    // the odd/even runs after U+0138
      {"αβγωάέΐ", "ΑΒΓΩΆΈΐ"},      // Greek; ΐ has no one-character upper case
      {"жёѣґӂ", "ЖЁѢҐӁ"},          // Cyrillic, basic and extended
      {"ǆ", "Ǆ"},                  // Latin Extended-B digraph
      {"ａｂｃ", "ＡＢＣ"},        // fullwidth forms
      {"𐐨", "𐐀"},                  // beyond the BMP (Deseret)
      {"42 ☃ 中文", "42 ☃ 中文"},  // no case: unchanged
  };
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.lower);
    EXPECT_EQ(utf8ToUpper(c.lower), c.upper);
    EXPECT_EQ(utf8ToLower(c.upper), c.lower);
  }

  // One-way mappings and letters without a one-character partner.
  EXPECT_EQ(utf8ToUpper("ÿ"), "Ÿ");  // Latin-1 letter whose upper case is in Latin Extended-A
  EXPECT_EQ(utf8ToLower("Ÿ"), "ÿ");
  EXPECT_EQ(utf8ToUpper("µ"), "Μ");  // micro sign -> Greek capital mu
  EXPECT_EQ(utf8ToUpper("ß"), "ß");  // simple mapping: stays one character
  EXPECT_EQ(utf8ToUpper("ı"), "I");  // dotless i
  EXPECT_EQ(utf8ToLower("İ"), "i");  // capital I with dot
  EXPECT_EQ(utf8ToUpper("ſ"), "S");  // long s
  EXPECT_EQ(utf8ToUpper("ς"), "Σ");  // final sigma
  EXPECT_EQ(utf8ToLower("Σ"), "σ");
  EXPECT_EQ(utf8ToUpper("ŉ"), "ŉ");
  EXPECT_EQ(utf8ToUpper("ᾳ"), "ᾼ");  // iota subscript keeps one character
}

TEST(Utf8Case, MalformedBytesPassThroughUnchanged) {
  struct Case {
    std::string in;
    std::string upper;
  };
  const Case cases[] = {
      {std::string("a\xFF"
                   "b"),
       std::string("A\xFF"
                   "B")},
      {std::string("\xC3"), std::string("\xC3")},  // cut-off sequence
      {std::string("\xC3"
                   "a"),
       std::string("\xC3"
                   "A")},  // lead byte without continuation
      {std::string("\xC0\xAF"
                   "x"),
       std::string("\xC0\xAF"
                   "X")},  // overlong "/"
      {std::string("\xED\xA0\x80"
                   "z"),
       std::string("\xED\xA0\x80"
                   "Z")},                                                  // UTF-16 surrogate
      {std::string("\xF4\x90\x80\x80"), std::string("\xF4\x90\x80\x80")},  // past U+10FFFF
      {std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(utf8ToUpper(c.in), c.upper);
    EXPECT_EQ(utf8ToLower(c.upper), utf8ToLower(c.in));
  }
}

TEST(Utf8Case, EqualsIgnoringCase) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"Default", "default", true},
      {"NonDestructive", "NONDESTRUCTIVE", true},
      {"Ωmega", "ωMEGA", true},
      {"ς", "Σ", true},
      {"σ", "ς", true},
      {"Привет", "пРИВЕТ", true},
      {"\xE2\x84\xAA", "k", true},  // Kelvin sign
      {"Full", "Ful", false},
      {"Full", "Fulll", false},
      {"", "", true},
      {"a\xFF", "A\xFF", true},
      {"a\xFF", "a\xFE", false},
      {"a\xC3", "a\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(utf8EqualsIgnoringCase(c.a, c.b), c.equal);
    EXPECT_EQ(utf8EqualsIgnoringCase(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace zarn::util
