#include "codec/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>

#include "util/bytes.h"
#include "util/hex.h"

namespace zarn::codec {
namespace {

using util::Bytes;

// `data` as a gzip member (header 1F 8B), as gzip tools write it.
Bytes gzipOf(const Bytes& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(data.size() + 64);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Bytes sample() {
  return util::toBytes("00000005 batch entries, repeated, repeated, repeated, repeated");
}

TEST(Compression, DeflateGivesZlibFormatThatInflatesBack) {
  struct Case {
    const char* name;
    float level;
  };
  const Case kCases[] = {
      {"best (gzippedData)", 1.0f}, {"stored", 0.0f}, {"middle", 0.5f}, {"library default", -1.0f}};
  const Bytes input = sample();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto z = gzippedDataWithCompressionLevel(input, c.level);
    ASSERT_TRUE(z);
    ASSERT_GE(z->size(), 6u);
    EXPECT_EQ((*z)[0], 0x78);                       // zlib header, 32 KiB window
    EXPECT_EQ((((*z)[0] << 8) | (*z)[1]) % 31, 0);  // header check bits
    EXPECT_EQ(gunzippedData(*z, std::nullopt), input);
  }
  EXPECT_EQ(gzippedData(input), gzippedDataWithCompressionLevel(input, 1.0f));
}

TEST(Compression, DeflateOfLargeInputGrowsItsBuffer) {
  // Incompressible-ish data larger than the 16 KiB step.
  Bytes input(100000);
  std::uint32_t x = 12345;
  for (auto& b : input) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
  const auto z = gzippedData(input);
  ASSERT_TRUE(z);
  EXPECT_GT(z->size(), 16384u);
  EXPECT_EQ(gunzippedData(*z, std::nullopt), input);
}

TEST(Compression, DeflateRefusesWhatItCannotDo) {
  EXPECT_FALSE(gzippedData({}));
  EXPECT_FALSE(gzippedDataWithCompressionLevel(sample(), 2.0f));
}

TEST(Compression, InflateEdgeInputs) {
  const Bytes input = sample();
  const Bytes z = *gzippedData(input);
  Bytes corrupt = z;
  corrupt[z.size() / 2] ^= 0xFF;

  struct Case {
    const char* name;
    Bytes data;
    std::optional<Bytes> expected;
  };
  const Case kCases[] = {
      {"empty", {}, std::nullopt},
      {"truncated zlib", Bytes(z.begin(), z.end() - 5), std::nullopt},
      {"header only", Bytes(z.begin(), z.begin() + 2), std::nullopt},
      {"corrupt", corrupt, std::nullopt},
      {"not compressed at all", util::toBytes("plain text"), std::nullopt},
      {"zlib", z, input},
      {"gzip", gzipOf(input), input},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gunzippedData(c.data, std::nullopt), c.expected);
  }
}

TEST(Compression, EarlyStopOnTheFirstEntryIdentifier) {
  // u32 length, identifier 0xBF (chunk data), then a long body.
  Bytes entries = util::dataFromHexString("00001000 BF");
  entries.resize(4 + 0x1000, 0x42);
  const Bytes z = *gzippedData(entries);

  const auto stopped = gunzippedData(z, std::uint8_t{0xBF});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, util::dataFromHexString("00001000 BF"));

  // Another identifier: inflated to the end.
  EXPECT_EQ(gunzippedData(z, std::uint8_t{0x93}), entries);
  // Data shorter than the identifier's offset is inflated as it is.
  EXPECT_EQ(gunzippedData(*gzippedData(util::dataFromHexString("0000")), std::uint8_t{0x00}),
            util::dataFromHexString("0000"));
}

TEST(Compression, InflationIsCappedAgainstBombs) {
  // 16 MiB of zeros deflate to about 16 KiB.
  const Bytes zeros(16u << 20, 0);
  const Bytes bomb = *gzippedData(zeros);
  EXPECT_LT(bomb.size(), 64u * 1024);

  EXPECT_FALSE(gunzippedData(bomb, std::nullopt));  // default cap: 8 MiB
  EXPECT_FALSE(gunzippedData(bomb, std::nullopt, (16u << 20) - 1));
  const auto whole = gunzippedData(bomb, std::nullopt, 16u << 20);  // exactly at the cap
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), zeros.size());
  // The early stop still works under a cap far below the full size.
  EXPECT_EQ(gunzippedData(bomb, std::uint8_t{0x00}, 4096), Bytes(5, 0));
}

}  // namespace
}  // namespace zarn::codec
