/*
 * Sorts URLs by their leading text, checks whether a text has URL form, and builds escaped mail
 * links. Nothing here keeps state, and decideUrlOpen does not check the form itself.
 */
#include "app/url_filter.h"

#include "util/hex.h"
#include "util/text.h"

namespace zarn::app {

UrlOpenDecision decideUrlOpen(std::string_view url, std::string_view authorizationEndpoint) {
  if (url.starts_with(kChromeCallbackScheme)) return UrlOpenDecision::refuse;
  if (!authorizationEndpoint.empty() && url.starts_with(authorizationEndpoint))
    return UrlOpenDecision::postAuthNotification;
  return UrlOpenDecision::openWithSystem;
}

}  // namespace zarn::app

namespace zarn::app {

bool isUrlText(std::string_view text) {
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isHex = [](char c) { return util::hexDigit(c) >= 0; };
  static constexpr std::string_view kUrlPunctuation = "-._~:/?#[]@!$&'()*+,;=";

  const auto colon = text.find(':');
  // A text without a colon, the empty one included, returns before text[0] is read.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return false;
  for (char c : text.substr(0, colon))
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // The length test comes first, so both digits exist when read: in "a:%4" i is 2 and the size
      // 4, which refuses it.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (!isAlpha(c) && !isDigit(c) && kUrlPunctuation.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string percentEscapeUrlText(std::string_view text) {
  // '%' is not in the kept set, so text that is already escaped would be escaped again.
  return util::percentEscape(text, "-_.!~*'();/?:@&=+$,#");
}

std::string supportMailUrl(std::string_view address, std::string_view version) {
  std::string text = "mailto:";
  text += address;
  text += "?subject=Zarn PE Support (";
  text += version;
  text += ')';
  // Escaping the whole link at once works because its ':', '?', '=' and parentheses are kept; the
  // subject's spaces become %20.
  return percentEscapeUrlText(text);
}

}  // namespace zarn::app
