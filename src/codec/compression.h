// zlib deflate and inflate for game batch packets.
//
// Pure functions of their input; they may run on any thread. Despite the "gzipped" names the
// compressor writes the zlib format (2-byte header, deflate stream, Adler-32 trailer); the
// inflater accepts zlib or gzip input and detects which from the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/bytes.h"

namespace zarn::codec {

// Default ceiling on the bytes one inflation may produce (a setting, see CodecOptions).
inline constexpr std::size_t kDefaultMaxInflatedBytes = 8u << 20;

// Deflates `data` at `level` x 9 rounded to the nearest whole level (0.0 stores, 1.0 is the
// best compression); a negative level takes zlib's default. Nothing for empty input or when the
// compressor cannot be set up (a level above 1.0 among others).
std::optional<util::Bytes> gzippedDataWithCompressionLevel(util::ByteView data, float level);

// The same at the highest level.
std::optional<util::Bytes> gzippedData(util::ByteView data);

// Inflates zlib or gzip data. Nothing for empty input, for data that does not inflate to the end
// of its stream (corrupt or truncated), when the inflater cannot be set up, or when the output
// would grow past `maxOutput` bytes.
//
// With `quitAt` given, inflation stops as soon as the output holds byte 4 (the identifier of a
// batch's first entry, behind its u32 length) and that byte equals *quitAt; the 5 bytes
// produced so far are returned. A batch whose first entry is chunk data is thus never inflated
// past that entry's identifier.
std::optional<util::Bytes> gunzippedData(util::ByteView data, std::optional<std::uint8_t> quitAt,
                                         std::size_t maxOutput = kDefaultMaxInflatedBytes);

}  // namespace zarn::codec
