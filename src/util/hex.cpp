/*
 * Converts between hex text and bytes: hexDigit() values one character, dataFromHexString() pairs
 * characters up, and stringWithHexFromData() writes bytes back as upper-case digits without
 * spaces.
 */
#include "util/hex.h"

namespace zarn::util {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes dataFromHexString(std::string_view hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  // The state outlives skipped spaces, so a pair may be split by them: "1 2 3" gives the byte
  // 0x12, and the unpaired 3 is dropped.
  int pending = -2;  // -2: no first character of a pair yet
  for (char c : hex) {
    if (c == ' ') continue;
    if (pending == -2) {
      pending = hexDigit(c);  // -1 marks a pair whose first character is not a digit
      continue;
    }
    const int second = hexDigit(c);
    // "G4" gives 0, "4G" gives 4.
    if (pending < 0) {
      out.push_back(0);
    } else if (second < 0) {
      out.push_back(static_cast<std::uint8_t>(pending));
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + second));
    }
    pending = -2;
  }
  return out;
}

std::string stringWithHexFromData(ByteView data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace zarn::util
