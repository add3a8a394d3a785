// The random numbers of the relay: the time field of the pings towards the game and the fake
// player's client GUID. The sessions draw from their own generator unless a test plugs in one
// whose numbers it knows.
//
// Main queue only.
#pragma once

#include <cstdint>
#include <random>

namespace zarn::relay {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A number uniformly below 0xFFFFFFFF.
  virtual std::uint32_t next() = 0;
};

// Seeded from the system's random device.
class SystemRandom final : public RandomSource {
 public:
  SystemRandom() : rng_(std::random_device{}()) {}
  std::uint32_t next() override { return std::uniform_int_distribution<std::uint32_t>(0, 0xFFFFFFFEu)(rng_); }

 private:
  std::mt19937 rng_;
};

}  // namespace zarn::relay
