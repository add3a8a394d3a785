// Byte buffers and a bounds-checked reader/writer for wire formats.
//
// ByteReader's failure is sticky: once a read runs past the end every later read fails too and
// returns zero, so a parser reads all its fields and checks ok() once. Every multi-byte call names
// its byte order. Received bytes are never modified in place; writers build new buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::util {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string asString(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes toBytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  bool ok() const { return ok_; }
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  ByteView rest() const { return ok_ ? data_.subspan(pos_) : ByteView{}; }

  std::uint8_t u8() { return static_cast<std::uint8_t>(readBe(1)); }
  std::uint16_t u16be() { return static_cast<std::uint16_t>(readBe(2)); }
  std::uint16_t u16le() { return static_cast<std::uint16_t>(readLe(2)); }
  std::uint32_t u24be() { return static_cast<std::uint32_t>(readBe(3)); }
  std::uint32_t u24le() { return static_cast<std::uint32_t>(readLe(3)); }
  std::uint32_t u32be() { return static_cast<std::uint32_t>(readBe(4)); }
  std::uint32_t u32le() { return static_cast<std::uint32_t>(readLe(4)); }
  std::uint64_t u64be() { return readBe(8); }
  float f32be();
  float f32le();

  // A view of the next n bytes (empty and failed when fewer remain).
  ByteView bytes(std::size_t n);
  bool skip(std::size_t n) {
    bytes(n);
    return ok_;
  }

 private:
  bool take(std::size_t n);
  std::uint64_t readBe(std::size_t n);
  std::uint64_t readLe(std::size_t n);

  ByteView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { out_.reserve(reserve); }

  ByteWriter& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  ByteWriter& u16be(std::uint16_t v) { return be(v, 2); }
  ByteWriter& u16le(std::uint16_t v) { return le(v, 2); }
  ByteWriter& u24be(std::uint32_t v) { return be(v, 3); }
  ByteWriter& u24le(std::uint32_t v) { return le(v, 3); }
  ByteWriter& u32be(std::uint32_t v) { return be(v, 4); }
  ByteWriter& u32le(std::uint32_t v) { return le(v, 4); }
  ByteWriter& u64be(std::uint64_t v) { return be(v, 8); }
  ByteWriter& f32be(float v);
  ByteWriter& f32le(float v);
  ByteWriter& bytes(ByteView b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter& text(std::string_view s) { return bytes(asBytes(s)); }

  std::size_t size() const { return out_.size(); }
  const Bytes& data() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  ByteWriter& be(std::uint64_t v, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteWriter& le(std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }

  Bytes out_;
};

// Does `haystack` contain `needle` as a run of bytes? (An empty needle is always found.)
bool containsBytes(ByteView haystack, ByteView needle);

}  // namespace zarn::util
