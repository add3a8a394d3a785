// The kernel's table of UDP sockets, as the port watch reads it once a second to see whether the
// local game serves a world and which port its client uses.
//
// On Linux the table is /proc/net/udp and /proc/net/udp6 (of the process's network namespace).
// Their text is parsed by a pure function so that it can be tested on fixtures:
//
//    sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ...
//     0: 0100007F:4A9C 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 81234 ...
//
// local_address and rem_address are the address as the kernel holds it (network byte order)
// printed as 32-bit words in host byte order, then ":" and the port in hex; udp6 prints four such
// words. A socket connected to a peer shows the peer's address and port there and the state 01; an
// unconnected one shows zeros and 07. uid is the socket's owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform {

struct UdpTableEntry {
  std::string localAddress;  // dotted IPv4, or IPv6 text; an IPv4-mapped IPv6 address as IPv4
  std::uint16_t localPort = 0;
  std::uint64_t inode = 0;
  bool ipv6 = false;          // listed in the IPv6 table
  std::uint32_t uid = 0;      // the user who opened the socket
  std::string remoteAddress;  // the peer of a connected socket, as localAddress; "0.0.0.0" or "::" if none
  std::uint16_t remotePort = 0;

  // Connected to a peer: the socket hears that peer alone.
  bool connected() const { return remotePort != 0; }

  bool operator==(const UdpTableEntry&) const = default;
};

// Parses the text of /proc/net/udp (ipv6 false) or /proc/net/udp6 (ipv6 true). The header line
// and lines that do not parse are skipped; entries keep the table's order.
std::vector<UdpTableEntry> parseProcNetUdp(std::string_view text, bool ipv6);

// Is `address` one on which a socket bound there receives datagrams sent to `host`: the same
// address, or a wildcard (0.0.0.0 or ::) of a family that reaches it?
bool reachesHost(const UdpTableEntry& entry, std::string_view host);

class PortTable {
 public:
  virtual ~PortTable() = default;
  // The sockets in table order (IPv4 first); nothing when the table cannot be read.
  virtual std::optional<std::vector<UdpTableEntry>> read() = 0;
  // The user whose sockets may be the local game's (the one this process runs as, or for root
  // started with sudo the one who ran sudo); none where the table names no owners.
  virtual std::optional<std::uint32_t> ownUid() const { return std::nullopt; }
  // The program that holds the socket with this inode, as "name (pid N)", for advice on a busy
  // port; nothing where it cannot be found (another user's process, no /proc).
  virtual std::optional<std::string> holderOf(std::uint64_t /*inode*/) const { return std::nullopt; }
};

}  // namespace zarn::platform
