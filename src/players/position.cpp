/*
 * Turns floats into whole numbers by ruling out NaN, truncating in double and clamping before the
 * cast.
 */
#include "players/position.h"

#include <cmath>
#include <limits>

namespace zarn::players {

std::int32_t positionToInt(float v) {
  if (std::isnan(v)) return 0;
  // A double holds both 32-bit limits exactly, while a float would round 2147483647 up to
  // 2147483648.
  const double d = std::trunc(static_cast<double>(v));
  if (d <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (d >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(d);
}

std::uint32_t cutPosition(float v) {
  if (std::isnan(v) || v <= 0.0f) return 0;
  const double d = std::trunc(static_cast<double>(v));
  if (d >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(d);
}

}  // namespace zarn::players
