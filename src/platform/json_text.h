// JSON texts that come from outside the program: files in the data folder, the settings file,
// downloads, web and provider answers and the pages' messages; and the one way JSON is written.
//
// The parser keeps its own stack, but copying, comparing and writing out a value recurse once per
// level of nesting: a few hundred kilobytes of "[[[[" read without trouble would overflow the
// stack later, when the value is copied or saved. Such texts are refused where they are read.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::platform {

// Far beyond anything the program writes itself (its files nest a handful of levels).
inline constexpr std::size_t kMaxJsonDepth = 256;

// True when no array or object of the text lies deeper than `limit` levels. Brackets inside
// strings do not count; a text that is not JSON at all may pass (the parser refuses it).
bool jsonDepthWithin(std::string_view text, std::size_t limit);

// The value of the text, or a discarded value when the text is not JSON, nests deeper than
// kMaxJsonDepth or holds a number that no double can hold (1e400, an integer of 400 digits): such
// a number is bad input like any other fault, never an exception. Never throws.
nlohmann::json parseJsonText(std::string_view text);
// The same, keeping the members of each object in the order the text gives them.
nlohmann::ordered_json parseOrderedJsonText(std::string_view text);

// Why a text is not a JSON value, and where: lines and columns count from 1 and point at the
// character where reading stopped (for a number too large, at the number's first character).
struct JsonFault {
  enum class Kind { tooDeep, syntax, numberTooLarge };
  Kind kind = Kind::syntax;
  std::size_t line = 0;  // 0 for tooDeep
  std::size_t column = 0;
};
// The first fault of the text; nothing when parseJsonText reads it. Never throws.
std::optional<JsonFault> jsonFault(std::string_view text);

// Like parseJsonText, but each number that no double can hold reads as null and is counted in
// `tooLarge`: for a message whose other members still deserve an answer.
nlohmann::json parseJsonTextNullingHugeNumbers(std::string_view text, std::size_t& tooLarge);

// The JSON text of a value, compact (indent -1) or indented. Texts from peers are made valid
// UTF-8 where they are read, but a string that still holds a byte that is not UTF-8 must not end
// the program when it is written out (a plain dump throws on it): each such byte is written as
// U+FFFD. Every JSON text the program writes (bridge answers, stored files) is made here.
template <class Json>
std::string jsonText(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace zarn::platform
