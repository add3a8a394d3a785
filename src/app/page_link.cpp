#include "app/page_link.h"

#include <cstdio>

#include "util/log.h"
#include "util/text.h"

namespace zarn::app {
namespace {

// The address as the value of an HTML attribute in double quotes.
std::string attribute(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The address in a script's string literal, which no "</script>" in it can end.
std::string scriptString(std::string_view text) {
  std::string out;
  for (const char c : util::js_escape(text)) {
    if (c == '<')
      out += "\\u003C";
    else
      out += c;
  }
  return out;
}

bool unreservedOrSlash(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string pageLinkHtml(std::string_view address) {
  const std::string href = attribute(address);
  // replace(): the file stays out of the tab's history, so Back does not come through it again.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         href +
         "\">\n<title>zarn</title>\n"
         "<script>location.replace('" +
         scriptString(address) + "');</script>\n</head>\n<body><p><a href=\"" + href +
         "\">Open zarn's page</a></p></body></html>\n";
}

std::string fileUrl(const std::filesystem::path& path) {
  std::string out = "file://";
  for (const char c : path.string()) {
    const auto byte = static_cast<unsigned char>(c);
    if (unreservedOrSlash(byte)) {
      out += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    }
  }
  return out;
}

std::optional<std::string> writePageLink(const platform::Documents& data, std::string_view address) {
  const auto folder = data.subfolder(kPageLinkFolder);
  if (!folder) {
    util::log::warn("cannot make the folder " + (data.root() / std::string(kPageLinkFolder)).string() +
                    " for the page's link (it must be a folder of zarn's user)");
    return std::nullopt;
  }
  // The browser opens the file by its path: the open folder's path as it is now.
  const auto where = folder->currentPath();
  if (!where || !folder->write(kPageLinkFile, pageLinkHtml(address))) return std::nullopt;
  return fileUrl(*where / std::string(kPageLinkFile));
}

void removePageLink(const platform::Documents& data) {
  if (const auto folder = data.subfolder(kPageLinkFolder)) folder->remove(kPageLinkFile);
}

}  // namespace zarn::app
