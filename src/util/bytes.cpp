/*
 * Does the bounds check and the byte assembly behind ByteReader's reads, which move the position
 * only once take() has agreed.
 */
#include "util/bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zarn::util {

// pos_ never passes the size, so this subtraction cannot wrap, while pos_ + n could for a huge n.
bool ByteReader::take(std::size_t n) {
  if (!ok_ || n > data_.size() - pos_) {
    ok_ = false;
    return false;
  }
  return true;
}

// The first byte ends up highest: 01 02 gives 258, where readLe gives 513.
std::uint64_t ByteReader::readBe(std::size_t n) {
  if (!take(n)) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += n;
  return v;
}

std::uint64_t ByteReader::readLe(std::size_t n) {
  if (!take(n)) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | data_[pos_ + i];
  pos_ += n;
  return v;
}

// Takes over the bits instead of converting the number: 3F 80 00 00 is 1.0.
float ByteReader::f32be() {
  return std::bit_cast<float>(u32be());
}
float ByteReader::f32le() {
  return std::bit_cast<float>(u32le());
}

ByteView ByteReader::bytes(std::size_t n) {
  if (!take(n)) return {};
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

ByteWriter& ByteWriter::f32be(float v) {
  return u32be(std::bit_cast<std::uint32_t>(v));
}
ByteWriter& ByteWriter::f32le(float v) {
  return u32le(std::bit_cast<std::uint32_t>(v));
}

bool containsBytes(ByteView haystack, ByteView needle) {
  if (needle.empty()) return true;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

}  // namespace zarn::util
