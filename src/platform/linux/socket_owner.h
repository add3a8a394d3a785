// A socket made as another user.
//
// Linux lets sockets share a port with SO_REUSEPORT only where they have one owner (the effective
// user the socket was made as: the file-system user of the thread that called socket()), and the
// owner never changes afterwards. zarn's sockets beside the game's world must therefore be made as
// the game's user; where zarn runs as root and the game as a user of its own, a short-lived thread
// takes that user's file-system identity (setfsuid acts on the calling thread alone), makes the
// socket and ends.
#pragma once

#include <cstdint>
#include <optional>

namespace zarn::platform::linux_impl {

// socket(domain, type, 0) owned by `uid`; -1 with errno set where it cannot be made (EPERM: this
// process may not act as that user). As this process's user, a plain socket().
int socketOwnedBy(std::uint32_t uid, int domain, int type);

// The owner of a socket's descriptor; none where it cannot be read.
std::optional<std::uint32_t> socketOwner(int fd);

}  // namespace zarn::platform::linux_impl
