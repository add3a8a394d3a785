// One pass of the port watch as a pure function: from the kernel's UDP table, the ports seen on
// the previous pass and the session flags to what the pass does. The session adapter
// (Sessions::portCheck) reads the table, calls these and acts on the outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/port_table.h"

namespace zarn::relay {

inline constexpr std::uint16_t kMulticastDnsPort = 5353;

// The local ports of the sockets that count, in table order: the sockets that can be the local
// game's world or client socket. Where the game runs, the table says which socket has the options
// the game sets (broadcast alone); Linux's table shows no options, so what it does show stands for
// that rule:
//   - not connected to a peer: the game's sockets hear every sender, a connected one hears one;
//   - opened by the user whose game zarn serves (`ownUid`; none: any user), so that another
//     user's process is never taken for the game: not for its client on the joining side (where it
//     would get the joined world's pongs and log in in the user's name), not for its world when
//     hosting (where it would get the players; anotherUsersWorld finds it, for the host to be told);
//   - not one of this process's own (by inode), and its port neither 0 nor 5353 (multicast DNS);
//   - bound where a datagram to the game host reaches it (that address or a wildcard of a family
//     that reaches it), so that another instance's socket on the same port elsewhere is not the
//     world, and a socket that our datagrams to the game cannot reach is not its client.
// IPv4 and IPv6 sockets both count. No table (unreadable) gives no ports.
// The game's own traffic names its socket best, and the joining paths take it where it reaches us
// (Sessions::takeGameDatagram). The broadcast pings it sends to the world port while it looks for
// worlds are not listened for: on Linux any socket of ours on that port, address reuse or not,
// makes the game's later bind of its world (all addresses, no reuse) fail, and a packet socket needs
// rights the user does not have. Where the table leaves several candidates, their age decides
// which are answered (newestClientPorts).

std::vector<std::uint16_t> countedPorts(const std::optional<std::vector<platform::UdpTableEntry>>& table,
                                        std::span<const std::uint64_t> ownInodes,
                                        std::optional<std::uint32_t> ownUid, std::string_view gameHost);

// The ports of the counted sockets that can be the game's client (the world's port left out),
// newest first, at most `max`: where several remain, the game's is most likely among those opened
// last (it opens its client socket when its server list opens). The kernel numbers a socket's inode
// as it makes the socket, so a larger inode is a younger socket.
std::vector<std::uint16_t> newestClientPorts(const std::optional<std::vector<platform::UdpTableEntry>>& table,
                                             std::span<const std::uint64_t> ownInodes,
                                             std::optional<std::uint32_t> ownUid, std::string_view gameHost,
                                             std::uint16_t worldPort, std::size_t max);

// The socket on the world port that would be the world but for its owner: another user's
// (unconnected, none of ours, reached from the game host), where no socket of `ownUid` is the
// world; none otherwise, and none where the table names no owners.
std::optional<platform::UdpTableEntry> anotherUsersWorld(
    const std::optional<std::vector<platform::UdpTableEntry>>& table,
    std::span<const std::uint64_t> ownInodes, std::optional<std::uint32_t> ownUid, std::string_view gameHost,
    std::uint16_t worldPort);

// The inode of the counted socket on the world port that the walk stops at; none without one.
// A session that the game ended stays ended on that very socket (portCheckPass).
std::optional<std::uint64_t> worldSocketInode(
    const std::optional<std::vector<platform::UdpTableEntry>>& table,
    std::span<const std::uint64_t> ownInodes, std::optional<std::uint32_t> ownUid, std::string_view gameHost,
    std::uint16_t worldPort);

struct PortWatchFlags {
  bool worldActive = false;
  bool appActive = false;
  bool pmJoined = false;   // a direct join of a listed server is active
  bool srvJoined = false;  // a join through the relay server is active
  // The world's socket this pass (its inode; 0: none), and the world socket on which no session
  // starts until its game answers (0: none): the last session ended there by the game's doing (it
  // fell silent, dropped the fake player, refused it) or as the socket left a reading, which a
  // closing game's socket does before it goes for good. `worldAnswered`: the game answered a ping
  // on that socket since the previous pass.
  std::uint64_t worldSocket = 0;
  std::uint64_t silentWorld = 0;
  bool worldAnswered = false;
};

struct PortCheckOutcome {
  bool worldSeen = false;   // a counted socket on the world port
  bool startWorld = false;  // call worldStart
  bool endWorld = false;    // call worldEnd
  std::uint16_t gamePort = 0;
  std::vector<std::uint16_t> knownGamePorts;
  // The silent world after this pass: kept while its socket is there without an answer, and while
  // no world socket shows (a reading may leave out one that stays); another world socket, or an
  // answer followed by a pass that still finds the socket, lets it go.
  std::uint64_t silentWorld = 0;
  bool pingWorld = false;  // the silent world's socket is there: ping it, for its game to answer
};

// The walk stops at the first socket on the world port; other ports before it are collected, and
// the last one not seen on the previous pass is the candidate for the game's client port. With a
// join active the world counts as absent. A silent world starts no session. Ending the world
// restarts peer-to-peer browsing, which forgets the game ports, and the outcome already accounts
// for that.
PortCheckOutcome portCheckPass(std::span<const std::uint16_t> ports, std::uint16_t worldPort,
                               std::uint16_t gamePort, std::span<const std::uint16_t> knownGamePorts,
                               const PortWatchFlags& flags);

}  // namespace zarn::relay
