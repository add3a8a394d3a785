// Another program's UDP socket made shareable, so that a socket of ours can stand beside it on the
// same port at a more specific address.
//
// The game binds its world on every address without address reuse, and Linux then refuses any
// other bind on that port. Once the game's socket allows port reuse too (SO_REUSEPORT, which the
// kernel reads only when a later socket binds), a socket of ours with the same option and the same
// owner binds beside it at one address, and a datagram to that address reaches ours, the more
// specific one; the game keeps the rest (its loopback traffic above all). Linux lets only sockets
// of one owner share a port that way, so programs of the game's own user can bind beside it from
// then on (the option stays on the game's socket until the game closes it), another user's never.
//
// Nothing of the other program's socket is read or changed beyond that one option.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace zarn::platform {

// Why a socket could not be made shareable.
enum class SharingRefusal {
  none,         // it was made shareable
  anotherUser,  // no process of this user holds it: it is another user's, whose descriptors stay closed to us
  notPermitted,  // its process was found, but the system refused us its descriptor
  processGone,   // the process or its socket went while we looked
  unsupported,   // the kernel cannot hand one process's descriptor to another
  failed,        // anything else (error says what)
};

struct SharingOutcome {
  SharingRefusal refusal = SharingRefusal::none;
  std::error_code error;  // the system's answer, when one refused
  std::string holder;     // "mcpe (pid 812)", when its process was seen

  bool shared() const { return refusal == SharingRefusal::none; }
};

class SocketSharing {
 public:
  virtual ~SocketSharing() = default;
  // Sets SO_REUSEPORT on the UDP socket with this kernel inode, wherever it is held.
  virtual SharingOutcome allowAddressReuse(std::uint64_t inode) = 0;
};

}  // namespace zarn::platform
