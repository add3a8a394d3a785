// Positions are 32-bit floats taken from game packets, so they can be NaN, infinite or far
// outside any world. Every place that turns one into a whole number (a block coordinate, a "%d"
// in a notice) goes through here instead of a bare cast, whose result would be undefined.
#pragma once

#include <cstdint>

namespace zarn::players {

// Truncated toward zero and clamped to the 32-bit signed range; NaN gives 0.
std::int32_t positionToInt(float v);

// The fraction dropped and a negative value made 0 (a "cut" coordinate); NaN gives 0 and values
// past the 32-bit unsigned range give its largest value.
std::uint32_t cutPosition(float v);

}  // namespace zarn::players
