/*
 * Checks how the kernel's UDP socket tables become entries, which of those entries a host address
 * can reach, and whose sockets count as the game's. Fixed table texts go straight into the parser
 * first, then through files in a temporary directory to test the reader that joins both tables.
 * The expected rows and sizes all derive from the two shared texts, so a row added there changes
 * several expectations.
 */
#include "platform/port_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/proc_port_table.h"

namespace zarn::platform {
namespace {

// Fixtures as a little-endian machine prints them.
constexpr const char* kUdp =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
    "pointer drops\n"
    "  116: 00000000:4ABC 00000000:0000 07 00000000:00000000 00:00000000 00000000   501        0 81234 2 "
    "0000000000000000 0\n"
    "  200: 0100007F:C350 0100007F:4ABC 01 00000000:00000000 00:00000000 00000000  1000        0 81300 2 "
    "0000000000000000 0\n"
    "  201: 0300007F:4ABC 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 0 2 "
    "0000000000000000 0\n"
    "  garbage line\n"
    "  202: 0100007F:ZZZZ 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 5 2 "
    "0000000000000000 0\n"
    "  203: 0100007F:14E9 00000000:0000 07\n";
// Each group of eight hex digits is a 32-bit word in the machine's byte order. In row 13 the words
// FFFF0000 and 0100007F are the bytes 00 00 FF FF 7F 00 00 01, the IPv4-mapped form of 127.0.0.1.
// In row 14 the last word 01000000 ends in the byte 01, which makes ::1.
constexpr const char* kUdp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "   12: 00000000000000000000000000000000:4ABC 00000000000000000000000000000000:0000 07 00000000:00000000 "
    "00:00000000 00000000   501        0 90001 2 0000000000000000 0\n"
    "   13: 0000000000000000FFFF00000100007F:14E9 00000000000000000000000000000000:0000 07 00000000:00000000 "
    "00:00000000 00000000   501        0 90002 2 0000000000000000 0\n"
    "   14: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 00000000:00000000 "
    "00:00000000 00000000   501        0 90003 2 0000000000000000 0\n";

TEST(ParseProcNetUdp, ReadsAddressPortAndInodeAndSkipsWhatDoesNotParse) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures are little-endian";
  // With the owner and the peer of a connected socket (zeros for an unconnected one).
  EXPECT_EQ(parseProcNetUdp(kUdp, false),
            (std::vector<UdpTableEntry>{{"0.0.0.0", 19132, 81234, false, 501, "0.0.0.0", 0},
                                        {"127.0.0.1", 50000, 81300, false, 1000, "127.0.0.1", 19132},
                                        {"127.0.0.3", 19132, 0, false, 1000, "0.0.0.0", 0}}));
  // A mapped address comes out in dotted form yet keeps the ipv6 flag, so the flag tells which
  // table the row came from, not how its address looks.
  EXPECT_EQ(parseProcNetUdp(kUdp6, true),
            (std::vector<UdpTableEntry>{{"::", 19132, 90001, true, 501, "::", 0},
                                        {"127.0.0.1", 5353, 90002, true, 501, "::", 0},
                                        {"::1", 53, 90003, true, 501, "::", 0}}));
  EXPECT_TRUE(parseProcNetUdp("", false).empty());
}

TEST(ReachesHost, WildcardsAndTheSameAddress) {
  struct Case {
    UdpTableEntry e;
    const char* host;
    bool reaches;
  };
  const Case cases[] = {
      {{"0.0.0.0", 1, 0, false}, "127.0.0.1", true},    {{"127.0.0.1", 1, 0, false}, "127.0.0.1", true},
      {{"127.0.0.3", 1, 0, false}, "127.0.0.1", false}, {{"::", 1, 0, true}, "127.0.0.1", true},
      {{"0.0.0.0", 1, 0, false}, "::1", false},         {{"::1", 1, 0, true}, "::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e.localAddress + " " + c.host);
    EXPECT_EQ(reachesHost(c.e, c.host), c.reaches);
  }
}

TEST(ProcPortTable, ReadsBothFilesAndFailsOnlyWhenNeitherCanBeRead) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures are little-endian";
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zarn-port-table-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  linux_impl::ProcPortTable table(dir);
  // The order of steps matters: the directory is still empty here, so neither table can be read.
  // Next udp alone gives 3 entries, and udp6 then brings the total to 6.
  EXPECT_FALSE(table.read());
  std::ofstream(dir / "udp") << kUdp;
  ASSERT_TRUE(table.read());
  EXPECT_EQ(table.read()->size(), 3u);
  std::ofstream(dir / "udp6") << kUdp6;
  const auto both = table.read();
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 6u);
  // Entries from udp come before those from udp6, so index 2 is the last IPv4 row and index 3 the
  // first IPv6 one.
  EXPECT_FALSE((*both)[2].ipv6);
  EXPECT_TRUE((*both)[3].ipv6);
  std::filesystem::remove_all(dir);
}

// Whose sockets may be the game's: this process's user, or, for root started with sudo, the user
// who ran sudo (SUDO_UID), whose game it serves.
TEST(ProcPortTable, TheGamesUserIsTheOneWhoRanSudoForRootAndOneselfOtherwise) {
  struct Case {
    const char* name;
    std::uint32_t euid;
    const char* sudoUid;
    std::uint32_t expected;
  };
  // SUDO_UID counts only when the effective user is 0, and only if its whole text is a number that
  // can be a user id. Anything else falls back to the effective user: "1000x" gives 0, not 1000.
  // 4294967295 fits in 32 bits but is the value that system calls use for no user.
  const Case cases[] = {
      {"a user", 1000, nullptr, 1000},
      {"root without sudo", 0, nullptr, 0},
      {"root by sudo", 0, "1000", 1000},
      {"root by sudo from root", 0, "0", 0},
      {"a user with SUDO_UID set by hand", 1000, "0", 1000},
      {"an empty SUDO_UID", 0, "", 0},
      {"not a number", 0, "alice", 0},
      {"a number and more", 0, "1000x", 0},
      {"a sign", 0, "-1", 0},
      {"(uid_t)-1", 0, "4294967295", 0},
      {"beyond 32 bits", 0, "99999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linux_impl::gameUserOf(c.euid, c.sudoUid), c.expected);
  }
}

}  // namespace
}  // namespace zarn::platform
