// Text helpers shared by every layer: script-literal escaping, making text from outside valid
// UTF-8, and the number reader for numbers typed by players or the pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::util {

// Escapes UTF-8 text for a script string literal (single or double quoted): a backslash before
// each double quote, backslash and single quote; bytes 0x00-0x1E and 0x7F as "\u%04X"; every
// other byte (0x1F and multi-byte UTF-8 sequences included) unchanged.
std::string js_escape(std::string_view text);

// The text as well-formed UTF-8: a valid text comes back byte for byte; each maximal part of an
// ill-formed sequence becomes one U+FFFD (EF BF BD), as a browser's decoder reads it. So a cut
// "E2 82" is one U+FFFD, while an overlong "C0 AF", a surrogate "ED A0 80" and anything above
// U+10FFFF ("F4 90 80 80") give one per byte, since their first byte already starts no valid
// sequence with what follows. Names, chat, nicknames and other texts from peers pass through here
// where they are read, so that everything zarn keeps, compares, logs and shows is valid text.
std::string validUtf8(std::string_view text);

// Reads a text of ASCII decimal digits only; anything else (no text, empty, a sign, a space,
// a letter, a non-ASCII digit) gives 0. Values past INT32_MAX saturate at INT32_MAX.
std::int32_t checkInt(const std::optional<std::string_view>& text);

// The leading integer of a text: optional sign, then decimal digits, saturating at the limits of
// a 32-bit int; 0 when the text does not begin with a number ("46", "-1", "12abc" -> 12).
int leadingInt(std::string_view text);

// Percent-escapes the bytes of `text` ("%XX", upper-case hex), keeping ASCII letters, digits and
// the characters of `keptMarks` as they are.
std::string percentEscape(std::string_view text, std::string_view keptMarks);

// `length` characters drawn uniformly from `alphabet` with the system's random source; for keys
// that are generated once per installation and kept.
std::string randomText(std::string_view alphabet, std::size_t length);
inline std::int32_t checkInt(std::string_view text) {
  return checkInt(std::optional<std::string_view>(text));
}

}  // namespace zarn::util
