// The page's link for the desktop's browser.
//
// The page's address carries its token, and a program's command line can be read by every user
// of the machine (/proc/<pid>/cmdline): the desktop's opener, and the browser it starts, keep the
// address they were given there for as long as they run. So they are never given the address: they
// get a file of zarn's user's alone (mode 0600, in a folder of mode 0700 in the data folder) that
// takes the browser to the page. The address itself is printed on standard output, where only the
// one who started zarn reads it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/documents.h"

namespace zarn::app {

// The folder in the data folder, and the file in it.
inline constexpr std::string_view kPageLinkFolder = "page";
inline constexpr std::string_view kPageLinkFile = "open.html";

// A page that sends the browser on to `address` at once (and, should it not, shows a link to it).
std::string pageLinkHtml(std::string_view address);

// The file: URL of an absolute path, every byte but letters, digits, "-._~" and "/" escaped.
std::string fileUrl(const std::filesystem::path& path);

// Writes the file for `address` in `data`: the file: URL to give the opener, or none when it
// cannot be written (said on the console).
std::optional<std::string> writePageLink(const platform::Documents& data, std::string_view address);

// Takes the file away: its address is dead once this run ends.
void removePageLink(const platform::Documents& data);

}  // namespace zarn::app
