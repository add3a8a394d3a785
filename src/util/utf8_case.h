// Upper and lower case of UTF-8 text, one code point at a time (Unicode simple case mapping, so
// every character maps to exactly one character and "ß" stays "ß"). Player names, login keys and
// group names all go through here so that every comparison that ignores letter case agrees.
//
// Bytes that do not form a well-formed UTF-8 sequence (names arrive raw from game packets) are
// copied through unchanged, one byte at a time; the result is never shorter or longer in
// characters than the input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::util {

char32_t toUpperCodePoint(char32_t c);
char32_t toLowerCodePoint(char32_t c);

std::string utf8ToUpper(std::string_view text);
std::string utf8ToLower(std::string_view text);

// Equal after folding both sides (upper, then lower case of every code point), so "ς", "σ" and
// "Σ" compare equal, as do "K" and the Kelvin sign.
bool utf8EqualsIgnoringCase(std::string_view a, std::string_view b);

// Decodes the well-formed sequence at `pos` and moves `pos` past it. At a byte that starts no
// well-formed sequence it answers nullopt and moves `pos` by one byte.
std::optional<char32_t> utf8Next(std::string_view text, std::size_t& pos);
void appendUtf8(std::string& out, char32_t c);

}  // namespace zarn::util
