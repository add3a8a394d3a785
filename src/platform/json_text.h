// JSON texts that come from outside the program: files in the data folder, the settings file and
// downloads.
//
// The parser keeps its own stack, but copying, comparing and writing out a value recurse once per
// level of nesting: a few hundred kilobytes of "[[[[" read without trouble would overflow the
// stack later, when the value is copied or saved. Such texts are refused where they are read.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace zarn::platform {

// Far beyond anything the program writes itself (its files nest a handful of levels).
inline constexpr std::size_t kMaxJsonDepth = 256;

// True when no array or object of the text lies deeper than `limit` levels. Brackets inside
// strings do not count; a text that is not JSON at all may pass (the parser refuses it).
bool jsonDepthWithin(std::string_view text, std::size_t limit);

// The value of the text, or a discarded value when the text is not JSON or nests deeper than
// kMaxJsonDepth. Never throws.
nlohmann::json parseJsonText(std::string_view text);

}  // namespace zarn::platform
