/*
 * Makes text fit for script literals, URLs and storage, reads integers from typed text, and draws
 * random keys. The functions keep no state between calls and work byte by byte; validUtf8() alone
 * looks at whole UTF-8 sequences, through sequenceLength(). Malformed input raises no error: bad
 * bytes are replaced, and unreadable numbers become 0.
 */
#include "util/text.h"

#include <cstdio>
#include <limits>
#include <random>

namespace zarn::util {

std::string js_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char ch : text) {
    // Without the cast, a platform with signed char would see UTF-8 bytes as negative and escape
    // them as controls.
    const auto b = static_cast<unsigned char>(ch);
    if (b == '"' || b == '\\' || b == '\'') {
      out += '\\';
      out += ch;
    } else if (b < 0x1F || b == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", b);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of `rest`, or 0 when none starts there; then
// `subpart` is the length of the longest prefix that could still have begun one (at least 1).
// The ranges of the second byte rule out overlong forms, surrogates and code points past U+10FFFF.
std::size_t sequenceLength(std::string_view rest, std::size_t& subpart) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  subpart = 1;
  if (length == 0) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= rest.size()) return 0;
    const unsigned char b = at(i);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
    subpart = i + 1;
  }
  return length;
}

}  // namespace

std::string validUtf8(std::string_view text) {
  std::string out;
  std::size_t copiedTo = 0;  // bytes before this are in `out`, once a fault was met
  bool faulty = false;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t subpart = 1;
    const std::size_t length = sequenceLength(text.substr(i), subpart);
    if (length > 0) {
      i += length;
      continue;
    }
    if (!faulty) out.reserve(text.size() + 8);
    faulty = true;
    // Good bytes are copied in runs, only when a fault or the end is reached. For "a", FF, "b"
    // this appends "a" and the replacement, and the "b" follows after the loop.
    out.append(text.substr(copiedTo, i - copiedTo));
    out.append(kReplacementCharacter);
    i += subpart;
    copiedTo = i;
  }
  if (!faulty) return std::string(text);
  out.append(text.substr(copiedTo));
  return out;
}

std::int32_t checkInt(const std::optional<std::string_view>& text) {
  if (!text || text->empty()) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return 0;
    // Growth stops once the maximum is reached, which keeps the value far inside 64 bits, but the
    // loop goes on checking characters: "99999999999x" is still 0.
    if (value < kMax) value = value * 10 + (c - '0');
  }
  return static_cast<std::int32_t>(value > kMax ? kMax : value);
}

int leadingInt(std::string_view text) {
  constexpr long long kMax = std::numeric_limits<int>::max();
  constexpr long long kMin = std::numeric_limits<int>::min();
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // The cap is one past the maximum so that its negation is exactly the minimum: "-99999999999"
    // gives -2147483648, while the positive text is cut to 2147483647 below.
    if (value > kMax + 1) value = kMax + 1;
  }
  if (negative) value = -value;
  if (value > kMax) return static_cast<int>(kMax);
  if (value < kMin) return static_cast<int>(kMin);
  return static_cast<int>(value);
}

std::string percentEscape(std::string_view text, std::string_view keptMarks) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    // A zero byte is escaped even if `keptMarks` holds one. Marks are compared byte by byte, so
    // they should be ASCII; "é" becomes "%C3%A9".
    if (alnum || (b != 0 && keptMarks.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string randomText(std::string_view alphabet, std::size_t length) {
  std::string out;
  // Without this return, size() - 1 below would wrap round to a huge index. The result is then
  // empty whatever `length` asks for.
  if (alphabet.empty()) return out;
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(device)];
  return out;
}

}  // namespace zarn::util
