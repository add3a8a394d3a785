/*
 * Splits query texts into pairs first and decodes names and values afterwards, so an escaped %26
 * or %3D stays part of its value.
 */
#include "fakes/query_text.h"

#include "util/hex.h"

namespace zarn::test {

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after it, otherwise the '%' is kept as it is: "%41" gives 4 *
    // 16 + 1 = 65, 'A', while "100%" and "%4" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size() && util::hexDigit(s[i + 1]) >= 0 && util::hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(util::hexDigit(s[i + 1]) * 16 + util::hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += plusIsSpace && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rest, bool plusIsSpace) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // Only the first '=' separates, so "a=b=c" gives "b=c" for a, and a name without '=' gets an
    // empty value.
    const auto eq = pair.find('=');
    out.emplace_back(percentDecode(pair.substr(0, eq), plusIsSpace),
                     eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), plusIsSpace));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

std::string queryValue(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return {};
}

}  // namespace zarn::test
