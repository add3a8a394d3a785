// Hex text <-> bytes. Packets are composed as hex text with optional spaces throughout the relay
// and the packet rules.
#pragma once

#include <string>
#include <string_view>

#include "util/bytes.h"

namespace zarn::util {

// The value of one hex digit (either case); -1 for any other character.
int hexDigit(char c);

// Every space is removed (other white space stays), then the text is read two characters at a
// time; an odd last character is ignored. A pair whose first character is not a hex digit gives
// 0; a pair whose second character is not a hex digit gives the value of the first digit.
Bytes dataFromHexString(std::string_view hex);

// Two upper-case hex digits per byte, no separators.
std::string stringWithHexFromData(ByteView data);

}  // namespace zarn::util
