#include "util/text.h"

#include <cstdio>
#include <limits>
#include <random>

namespace zarn::util {

std::string js_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char ch : text) {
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

std::int32_t checkInt(const std::optional<std::string_view>& text) {
  if (!text || text->empty()) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return 0;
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
  if (alphabet.empty()) return out;
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(device)];
  return out;
}

}  // namespace zarn::util
