#include <gtest/gtest.h>

#include "util/bytes.h"
#include "util/hex.h"
#include "util/text.h"

namespace zarn::util {
namespace {

TEST(Hex, DataFromHexStringCases) {
  struct Case {
    const char* text;
    Bytes expected;
  };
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
  EXPECT_EQ(dataFromHexString(stringWithHexFromData(all)), all);
}

TEST(Text, JsEscapeCases) {
  struct Case {
    std::string in;
    std::string out;
  };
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

TEST(Text, CheckIntCases) {
  struct Case {
    std::optional<std::string_view> in;
    std::int32_t out;
  };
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
  EXPECT_EQ(r.u24le(), 0x030201u);
  EXPECT_EQ(r.u32be(), 0u);  // only 2 bytes left
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0u);  // still failed although one byte would fit
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Bytes, WriterByteOrders) {
  ByteWriter w;
  w.u16be(0x0102).u16le(0x0102).u24le(0x010203).u24be(0x010203).f32be(90.0f);
  EXPECT_EQ(stringWithHexFromData(w.data()), "0102020103020101020342B40000");
}

}  // namespace
}  // namespace zarn::util
