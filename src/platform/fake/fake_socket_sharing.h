// Socket sharing for tests: answers what the test set and records the inodes it was asked for.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/socket_sharing.h"

namespace zarn::platform::fake {

class FakeSocketSharing final : public SocketSharing {
 public:
  SharingOutcome allowAddressReuse(std::uint64_t inode) override {
    asked.push_back(inode);
    return outcome;
  }

  SharingOutcome outcome;  // shared, unless a test says otherwise
  std::vector<std::uint64_t> asked;
};

}  // namespace zarn::platform::fake
