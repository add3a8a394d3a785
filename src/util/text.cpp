#include "util/text.h"

#include <cstdio>
#include <limits>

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

}  // namespace zarn::util
