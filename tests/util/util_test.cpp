/*
 * Checks the byte, hex and text helpers, mostly through tables of inputs and expected results. The
 * UTF-8 sanitizer is tested three ways: against named sequences, over every code point that is not
 * a surrogate, and over combinations of chosen bytes. Hex output also serves as the readable form
 * of bytes in other tests, so a fault there can show up in their results too.
 */
#include <gtest/gtest.h>

#include "util/bytes.h"
#include "util/hex.h"
#include "util/text.h"
#include "util/utf8_case.h"

namespace zarn::util {
namespace {

TEST(Hex, DataFromHexStringCases) {
  struct Case {
    const char* text;
    Bytes expected;
  };
  // Digits are read in pairs once spaces are gone, and a last digit without a partner is dropped,
  // so "ABC" gives only AB. A pair keeps the value read before its first bad character: "1z" is 1,
  // "z1" is 0.
  const Case cases[] = {
      {"84 00 00", {0x84, 0x00, 0x00}},
      {"840000", {0x84, 0x00, 0x00}},
      {"ABC", {0xAB}},
      {"ab", {0xAB}},
      {"zz", {0x00}},
      {"z1", {0x00}},
      {"1z", {0x01}},
      {"", {}},
      {"  ", {}},
      {"8 4\t1", {0x84, 0x00}},  // only spaces are removed; "\t1" reads as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dataFromHexString(c.text), c.expected);
  }
}

TEST(Hex, StringWithHexFromData) {
  EXPECT_EQ(stringWithHexFromData(Bytes{0x0A, 0xFF}), "0AFF");
  EXPECT_EQ(stringWithHexFromData(Bytes{}), "");
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  // All 256 byte values must survive the trip to hex and back, which covers both digits of a pair
  // in every combination.
  EXPECT_EQ(dataFromHexString(stringWithHexFromData(all)), all);
}

TEST(Text, JsEscapeCases) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case is built by length, since a plain "\0" literal would convert to an empty string.
  const Case cases[] = {
      {"it's", "it\\'s"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n", "\\u000A"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x1E", "\\u001E"},
      {"\x1F", "\x1F"},
      {"\x7F", "\\u007F"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"", ""},
      {"</script>", "</script>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(js_escape(c.in), c.out);
  }
}

// U+FFFD as UTF-8.
#define REPL "\xEF\xBF\xBD"

TEST(Text, ValidUtf8Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A cut sequence that began correctly becomes one replacement: E2 82 gives one. Bytes that can
  // never start or continue a valid sequence are replaced singly: E0 80 AF gives three, since 80
  // may not follow E0. Some literals are split because a hex escape would otherwise swallow a
  // following letter such as "b".
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii with a NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two bytes", "Zo\xC3\xAB", "Zo\xC3\xAB"},
      {"line separator U+2028",
       "a\xE2\x80\xA8"
       "b",
       "a\xE2\x80\xA8"
       "b"},
      {"U+FFFD itself", REPL, REPL},
      {"largest code point U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"smallest four-byte U+10000", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"last before the surrogates U+D7FF", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"first after the surrogates U+E000", "\xEE\x80\x80", "\xEE\x80\x80"},
      {"byte FF", "bad\xFF", "bad" REPL},
      {"byte FE inside",
       "a\xFE"
       "b",
       "a" REPL "b"},
      {"lone continuation byte", "\x80", REPL},
      {"two continuation bytes", "\x80\xBF", REPL REPL},
      {"overlong slash C0 AF", "\xC0\xAF", REPL REPL},
      {"overlong C1 BF", "\xC1\xBF", REPL REPL},
      {"overlong three-byte E0 80 AF", "\xE0\x80\xAF", REPL REPL REPL},
      {"overlong four-byte F0 80 80 AF", "\xF0\x80\x80\xAF", REPL REPL REPL REPL},
      {"high surrogate ED A0 80", "\xED\xA0\x80", REPL REPL REPL},
      {"low surrogate ED BF BF", "\xED\xBF\xBF", REPL REPL REPL},
      {"surrogate pair as two sequences", "\xED\xA0\xBD\xED\xB8\x80", REPL REPL REPL REPL REPL REPL},
      {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", REPL REPL REPL REPL},
      {"lead byte F5", "\xF5\x80\x80\x80", REPL REPL REPL REPL},
      {"cut three-byte at the end", "\xE2\x82", REPL},
      {"cut three-byte before ascii",
       "\xE2\x82"
       "x",
       REPL "x"},
      {"cut four-byte at the end", "\xF0\x9F\x98", REPL},
      {"lead byte alone before a valid one", "\xC3\xC3\xA9", REPL "\xC3\xA9"},
      {"cut sequence before a valid one", "\xE2\x82\xE2\x82\xAC", REPL "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validUtf8(c.in), c.out);
  }
}

// Every code point a valid text can hold passes unchanged.
TEST(Text, ValidUtf8KeepsEveryScalarValue) {
  std::string all;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values; encoded ones would be replaced and break the equality.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    appendUtf8(all, c);
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, each over 4 MB.
  EXPECT_TRUE(validUtf8(all) == all);
}

// Whatever the bytes, the result decodes from end to end and is its own sanitized form.
TEST(Text, ValidUtf8OfAnyShortByteTextIsValid) {
  // These bytes sit at the edges of the UTF-8 ranges, such as 8F/90 and 9F/A0, where the allowed
  // second byte depends on the lead byte.
  const std::vector<unsigned char> bytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                            0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                            0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFE, 0xFF};
  // The loop has no step of its own: it relies on utf8Next to move pos past each character.
  const auto wellFormed = [](std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
      if (!utf8Next(text, pos)) return false;
    return true;
  };
  std::string in;
  const auto check = [&] {
    const std::string out = validUtf8(in);
    if (!wellFormed(out) || validUtf8(out) != out) ADD_FAILURE() << stringWithHexFromData(toBytes(in));
  };
  for (unsigned char a : bytes)
    for (unsigned char b : bytes)
      for (unsigned char c : bytes)
        for (unsigned char d : bytes) {
          in = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
          check();
          // Dropping the last byte also tests three-byte texts, including sequences cut off at the
          // end.
          in.resize(3);
          check();
        }
}

#undef REPL

TEST(Text, CheckIntCases) {
  struct Case {
    std::optional<std::string_view> in;
    std::int32_t out;
  };
  // Anything but ASCII digits throughout gives 0, signs and spaces included. Values past the
  // 32-bit maximum stop at it, so 2147483648 gives 2147483647 and does not wrap.
  const Case cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"-5", 0},
      {"5a", 0},
      {" 5", 0},
      {"+5", 0},
      {"5.0", 0},
      {"0005", 5},
      {"255", 255},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"99999999999999999999999999", 2147483647},
      {"\xD9\xA3", 0},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in ? std::string(*c.in) : "(none)");
    EXPECT_EQ(checkInt(c.in), c.out);
  }
}

TEST(Bytes, ReaderFailureIsSticky) {
  const Bytes data{0x01, 0x02, 0x03, 0x04, 0x05};
  ByteReader r(data);
  // The low byte comes first: 01 02 03 reads as 0x030201, leaving two bytes for the four-byte read
  // that fails next.
  EXPECT_EQ(r.u24le(), 0x030201u);
  EXPECT_EQ(r.u32be(), 0u);  // only 2 bytes left
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0u);  // still failed although one byte would fit
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Bytes, WriterByteOrders) {
  ByteWriter w;
  w.u16be(0x0102).u16le(0x0102).u24le(0x010203).u24be(0x010203).f32be(90.0f);
  // In order: 0102, 0201, 030201, 010203, then 42B40000, which is 90.0 as an IEEE single (1.40625
  // × 64), high byte first.
  EXPECT_EQ(stringWithHexFromData(w.data()), "0102020103020101020342B40000");
}

}  // namespace
}  // namespace zarn::util
