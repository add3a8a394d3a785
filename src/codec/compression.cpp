#include "codec/compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace zarn::codec {
namespace {

constexpr std::size_t kDeflateStep = 16384;
constexpr int kWindowBitsZlib = 15;
constexpr int kWindowBitsAutoDetect = 15 + 32;  // zlib or gzip header, detected by inflate
constexpr int kMemLevel = 8;
// A batch entry: u32 length, then the identifier of its game packet.
constexpr std::size_t kFirstEntryIdOffset = 4;

}  // namespace

std::optional<util::Bytes> gzippedDataWithCompressionLevel(util::ByteView data, float level) {
  if (data.empty() || data.size() > UINT_MAX) return std::nullopt;
  int zlevel = Z_DEFAULT_COMPRESSION;
  if (level >= 0.0f) {
    const double scaled = static_cast<double>(level) * 9.0;
    if (!(scaled < 9.5)) return std::nullopt;  // past the best level (or not a number)
    zlevel = static_cast<int>(std::lround(scaled));
  } else if (std::isnan(level)) {
    return std::nullopt;
  }

  z_stream zs{};
  if (deflateInit2(&zs, zlevel, Z_DEFLATED, kWindowBitsZlib, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());

  util::Bytes out(kDeflateStep);
  int rc = Z_OK;
  while (true) {
    if (zs.total_out == out.size()) out.resize(out.size() + kDeflateStep);
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = deflate(&zs, Z_FINISH);
    if (rc != Z_OK) break;  // Z_OK with Z_FINISH: the buffer is full, grow it
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<util::Bytes> gzippedData(util::ByteView data) {
  return gzippedDataWithCompressionLevel(data, 1.0f);
}

std::optional<util::Bytes> gunzippedData(util::ByteView data, std::optional<std::uint8_t> quitAt,
                                         std::size_t maxOutput) {
  if (data.empty() || data.size() > UINT_MAX) return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, kWindowBitsAutoDetect) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());

  // The buffer starts at 1.5 x the input and doubles while it fills, never past maxOutput:
  // a small bomb cannot make us reserve more than the cap.
  util::Bytes out(std::min(data.size() + data.size() / 2, maxOutput));
  std::size_t produced = 0;
  bool idChecked = !quitAt.has_value();
  std::optional<util::Bytes> result;
  while (true) {
    if (produced == out.size()) {
      if (out.size() >= maxOutput) break;  // would inflate past the cap
      out.resize(std::min(std::max<std::size_t>(out.size() * 2, 64), maxOutput));
    }
    std::size_t window = out.size() - produced;
    // Until the first entry's identifier is known, produce no more than that many bytes.
    if (!idChecked) window = std::min(window, kFirstEntryIdOffset + 1 - produced);
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(window, UINT_MAX));
    const int rc = inflate(&zs, Z_SYNC_FLUSH);
    produced = static_cast<std::size_t>(zs.next_out - out.data());
    if (!idChecked && produced > kFirstEntryIdOffset) {
      idChecked = true;
      if (out[kFirstEntryIdOffset] == *quitAt) {
        out.resize(produced);
        result = std::move(out);
        break;
      }
    }
    if (rc == Z_STREAM_END) {
      out.resize(produced);
      result = std::move(out);
      break;
    }
    if (rc != Z_OK) break;  // corrupt data, or input ended before the stream did
  }
  inflateEnd(&zs);
  return result;
}

}  // namespace zarn::codec
