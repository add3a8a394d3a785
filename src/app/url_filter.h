// Which URLs the application may hand to the desktop. Every open the application asks for goes
// through this decision first (the "ou" page command, the social pages, the support mail, the
// sign-in client).
#pragma once

#include <string>
#include <string_view>

namespace zarn::app {

inline constexpr std::string_view kGoogleAuthNotification = "ApplicationOpenGoogleAuthNotification";
inline constexpr std::string_view kChromeCallbackScheme = "googlechrome-x-callback:";

enum class UrlOpenDecision {
  refuse,                // nothing is opened; the open answers false
  postAuthNotification,  // kept inside the application: the sign-in page is shown in-app
  openWithSystem,        // handed to the desktop's opener
};

// First match wins, on the URL's text:
//  1. starts with "googlechrome-x-callback:"      -> refuse
//  2. starts with the authorization endpoint       -> postAuthNotification
//  3. anything else                                -> openWithSystem
// An empty endpoint prefix matches nothing (otherwise every URL would be taken for the sign-in page).
UrlOpenDecision decideUrlOpen(std::string_view url, std::string_view authorizationEndpoint);

}  // namespace zarn::app

namespace zarn::app {

// Whether the text can be made into an absolute URL: a scheme ([A-Za-z][A-Za-z0-9+.-]*), ':', and
// only characters a URL may hold, with every '%' starting a %XX escape. A text that is not a URL
// opens nothing (a space, a control character, a non-ASCII byte, a relative path).
bool isUrlText(std::string_view text);

// Escapes the characters a URL cannot hold as %XX of their UTF-8 bytes (upper-case hex); letters,
// digits and the URL punctuation -_.!~*'();/?:@&=+$,# stay as they are.
std::string percentEscapeUrlText(std::string_view text);

// "mailto:<address>?subject=Zarn PE Support (<version>)", escaped for a URL.
std::string supportMailUrl(std::string_view address, std::string_view version);

}  // namespace zarn::app
