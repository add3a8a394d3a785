#include "platform/port_table.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

namespace zarn::platform {
namespace {

std::string_view nextField(std::string_view& line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find_first_of(" \t");
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

template <typename T>
bool parseNumber(std::string_view text, int base, T& out) {
  if (text.empty()) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

// Words printed in host byte order hold the address bytes in network order in memory.
bool parseAddress(std::string_view hex, bool ipv6, std::string& out) {
  const std::size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!parseNumber(hex.substr(i * 8, 8), 16, word)) return false;
    std::memcpy(bytes.data() + i * 4, &word, sizeof word);
  }
  char text[INET6_ADDRSTRLEN] = {};
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!ipv6) {
    inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  } else if (std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  out = text;
  return !out.empty();
}

std::optional<UdpTableEntry> parseLine(std::string_view line, bool ipv6) {
  std::string_view rest = line;
  const std::string_view slot = nextField(rest);
  if (slot.empty() || slot.back() != ':') return std::nullopt;
  const std::string_view local = nextField(rest);
  const auto colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  UdpTableEntry entry;
  entry.ipv6 = ipv6;
  if (!parseAddress(local.substr(0, colon), ipv6, entry.localAddress)) return std::nullopt;
  if (!parseNumber(local.substr(colon + 1), 16, entry.localPort)) return std::nullopt;
  const std::string_view remote = nextField(rest);
  const auto remoteColon = remote.find(':');
  if (remoteColon == std::string_view::npos) return std::nullopt;
  if (!parseAddress(remote.substr(0, remoteColon), ipv6, entry.remoteAddress)) return std::nullopt;
  if (!parseNumber(remote.substr(remoteColon + 1), 16, entry.remotePort)) return std::nullopt;
  // st, tx:rx queue, tr:when, retrnsmt, then the uid; timeout, then the inode.
  for (int i = 0; i < 4; ++i)
    if (nextField(rest).empty()) return std::nullopt;
  if (!parseNumber(nextField(rest), 10, entry.uid)) return std::nullopt;
  if (nextField(rest).empty()) return std::nullopt;
  if (!parseNumber(nextField(rest), 10, entry.inode)) return std::nullopt;
  return entry;
}

}  // namespace

std::vector<UdpTableEntry> parseProcNetUdp(std::string_view text, bool ipv6) {
  std::vector<UdpTableEntry> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (auto entry = parseLine(line, ipv6)) entries.push_back(std::move(*entry));
  }
  return entries;
}

bool reachesHost(const UdpTableEntry& entry, std::string_view host) {
  if (entry.localAddress == host) return true;
  const bool hostIsV4 = host.find(':') == std::string_view::npos;
  if (entry.localAddress == "0.0.0.0") return hostIsV4;
  // A dual-stack wildcard socket hears both families.
  if (entry.localAddress == "::") return true;
  return false;
}

}  // namespace zarn::platform
