// How many more file descriptors this process may open before it reaches its limit.
//
// The relay keeps a few in reserve, so that the port watch (which opens the kernel's UDP table),
// the pages server and the fake player's socket can always work, whatever remote peers ask of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zarn::platform {

// The descriptor limit less the descriptors open now; 0 when not even the count can be taken
// (no descriptor is left for it); none when the limit is not known.
std::optional<std::size_t> spareDescriptors();

// The soft descriptor limit before and after raiseDescriptorLimit().
struct DescriptorLimit {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};
// Raises the soft descriptor limit as far as the hard one allows (each remote player's record holds
// a socket); none when the limits cannot be read or set.
std::optional<DescriptorLimit> raiseDescriptorLimit();

}  // namespace zarn::platform
