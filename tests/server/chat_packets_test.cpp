/*
 * Checks how a text becomes the packets a player receives: its wrapping into lines, the exact
 * bytes of chat and disconnect packets, and the route and time of each send. The fixture gives
 * ChatPackets a recording injector and a queue whose clock moves only when told, so a test makes a
 * call, advances the queue where a delay matters and reads the outcome from injector.sent. That
 * list keeps growing during a test, so expected counts include earlier sends unless the test has
 * cleared it.
 */
#include "server/chat_packets.h"

#include <gtest/gtest.h>

#include "platform/fake/manual_queue.h"
#include "server_test_support.h"
#include "util/hex.h"

namespace zarn::server {
namespace {

using Path = testing::RecordingInjector::Path;

std::string hexOf(std::string_view text) {
  return util::stringWithHexFromData(util::asBytes(text));
}
// Puts sep between the words only, so an expected line that was wrapped needs its trailing space
// added by hand.
std::string repeat(std::string_view word, int n, std::string_view sep = " ") {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? sep : "") + std::string(word);
  return out;
}

TEST(SplitString, Wrapping) {
  const std::string word60(60, 'w');
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::vector<std::string> lines;
  };
  // A word joins the current line unless the line with its trailing space, plus the word, plus
  // one, exceeds the limit. For "ab cd" at 5 that is 3 + 2 + 1 = 6, so "cd" wraps. The first word
  // is placed whatever its length, so an overlong one leaves no empty line before it. The
  // separator stays at the end of the line it closes and comes out as a plain space.
  const Case cases[] = {
      // Twelve six-letter words at 36: five words make 35 characters; a sixth would need 42.
      {"twelve words",
       repeat("abcdef", 12),
       36,
       {repeat("abcdef", 5) + " ", repeat("abcdef", 5) + " ", "abcdef abcdef"}},
      {"long word in the middle",
       "one two " + word60 + " three four",
       40,
       {"one two ", word60 + " ", "three four"}},
      {"no spaces, longer than the limit", word60, 10, {word60}},
      {"fits: 3 + 2 + 1 is not over 6", "ab cd", 6, {"ab cd"}},
      {"one over", "ab cd", 5, {"ab ", "cd"}},
      {"empty", "", 45, {""}},
      {"two spaces give an empty word", "a  b", 45, {"a  b"}},
      {"empty last word after a wrap", "abcd ", 4, {"abcd ", ""}},
      {"tab, no-break and ideographic spaces separate",
       "a\tb\xC2\xA0"
       "c\xE3\x80\x80"
       "d",
       45,
       {"a b c d"}},
      {"line breaks do not separate", "a\nb c", 3, {"a\nb ", "c"}},
      {"characters, not bytes", "éééé ßß", 8, {"éééé ßß"}},
      {"limit zero puts every word on its own line", "a b c", 0, {"a ", "b ", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitString(c.text, c.limit), c.lines);
  }
}

TEST(ChatLinePacket, ExactBytes) {
  // An 11-byte line: message length 15, then the bullet and a space before the text.
  const auto bytes = chatLinePacket(0x93, "hello world");
  const util::Bytes expected = {0x93, 0x01, 0x00, 0x00, 0x00, 0x0F, 0xE2, 0x80, 0xA2, 0x20, 'h',
                                'e',  'l',  'l',  'o',  ' ',  'w',  'o',  'r',  'l',  'd'};
  EXPECT_EQ(bytes, expected);

  // A disconnect packet is the identifier, a big-endian u16 length and the bare text, without the
  // bullet that chat lines carry.
  EXPECT_EQ(disconnectPacket(0x91, "Bye"), (util::Bytes{0x91, 0x00, 0x03, 'B', 'y', 'e'}));

  // A text too long for the u16 length is cut (at a character boundary) rather than corrupting
  // the length field.
  // 65531 bytes is the most a line can carry; the first "é" would straddle that limit, so the
  // line ends before it.
  const std::string huge = std::string(65530, 'x') + "ééé";
  // The bullet and space add 4 bytes to the length: 65530 + 4 = 65534, which is 0xFFFE.
  const auto cut = chatLinePacket(0x93, huge);
  ASSERT_EQ(cut.size(), 10u + 65530u);
  EXPECT_EQ(cut[4], 0xFF);
  EXPECT_EQ(cut[5], 0xFE);
  EXPECT_EQ(cut.back(), 'x');
  // Here the first "é" just fits: 65529 + 2 = 65531 bytes of text, and with the 4 added the length
  // reaches 0xFFFF, the u16 maximum.
  const auto full = chatLinePacket(0x93, std::string(65529, 'x') + "ééé");
  ASSERT_EQ(full.size(), 10u + 65531u);
  EXPECT_EQ(full[4], 0xFF);
  EXPECT_EQ(full[5], 0xFF);
}

class ChatPacketsTest : public ::testing::Test {
 protected:
  // The chat member already exists when this body runs; the values still count because it looks at
  // ids and registry when it sends, not when it is built.
  ChatPacketsTest() {
    ids.TEXT_PACKET = 0x93;
    ids.DISCONNECT_PACKET = 0x91;
    registry.hostPlayer = std::make_shared<players::MCPlayer>();
    remote->name = "alex";
  }
  // Skips the 10 bytes before the text: identifier, type, two u16 lengths, the three-byte bullet
  // and a space. Use it only while injector.sent holds nothing but chat lines, since other packets
  // have no such prefix.
  std::vector<std::string> lineTexts() const {
    std::vector<std::string> out;
    for (const auto& s : injector.sent) {
      const auto b = util::dataFromHexString(s.hex);
      out.emplace_back(b.begin() + 10, b.end());
    }
    return out;
  }

  testing::RecordingInjector injector;
  platform::fake::ManualQueue queue;
  config::ProtocolPacketIds ids;
  players::PlayerRegistry registry;
  players::PlayerPtr remote = std::make_shared<players::MCPlayer>();
  // Declared last so that it is destroyed first, while the queue holding its timers and the other
  // objects it was given still exist.
  ChatPackets chat{injector, queue, ids, registry};
};

TEST_F(ChatPacketsTest, LinesGoToTheRightPlace) {
  chat.clientMessage(remote, "[Ban]", "No banned users.");
  ASSERT_EQ(injector.sent.size(), 1u);
  EXPECT_EQ(injector.sent[0].path, Path::CS);
  EXPECT_EQ(injector.sent[0].player, remote);
  EXPECT_TRUE(injector.sent[0].encap);
  EXPECT_TRUE(injector.sent[0].encappedPacket);
  // Header and message are joined by one space: 5 + 1 + 16 = 22 bytes, plus 4 for the bullet and
  // space, gives 26 or 0x1A.
  EXPECT_EQ(injector.sent[0].data,
            util::dataFromHexString("93 01 0000 001A E280A220" + hexOf("[Ban] No banned users.")));

  injector.sent.clear();
  chat.clientMessage(registry.hostPlayer, std::nullopt, "to the owner");
  chat.clientMessage(nullptr, std::nullopt, "to nobody means the owner");
  ASSERT_EQ(injector.sent.size(), 2u);
  for (const auto& s : injector.sent) {
    EXPECT_EQ(s.path, Path::Fake);
    EXPECT_TRUE(s.encap && s.encappedPacket);
  }
  EXPECT_EQ(lineTexts(), (std::vector<std::string>{"to the owner", "to nobody means the owner"}));

  // The active protocol entry's identifier is read at each send.
  injector.sent.clear();
  ids.TEXT_PACKET = 0x55;
  chat.clientMessage(remote, std::nullopt, "x");
  ASSERT_EQ(injector.sent.size(), 1u);
  EXPECT_EQ(injector.sent[0].hex.substr(0, 2), "55");

  injector.sent.clear();
  remote->kicked = true;
  chat.clientMessage(remote, "[Kick]", "anything");
  EXPECT_TRUE(injector.sent.empty());
}

TEST_F(ChatPacketsTest, HeaderShortensTheLinesAndEmptyLinesAreNotSent) {
  // "[Header]" is 8 characters: the limit is 45 - 9 = 36.
  chat.clientMessage(remote, "[Header]", repeat("abcdef", 12));
  EXPECT_EQ(lineTexts(),
            (std::vector<std::string>{"[Header] " + repeat("abcdef", 5) + " ",
                                      "[Header] " + repeat("abcdef", 5) + " ", "[Header] abcdef abcdef"}));

  struct Case {
    std::optional<std::string_view> header;
    std::string message;
    std::vector<std::string> lines;
  };
  // The case table keeps only a view of this string, so it must be a named object that outlives
  // the table.
  const std::string header46(46, 'H');
  // An empty line is dropped only when there is no header. 45 letters and a space split into the
  // full line and an empty last word, since 46 + 0 + 1 is over 45, and that empty rest is not
  // sent.
  const Case cases[] = {
      {std::nullopt, "", {}},
      {"[Info]", "", {"[Info] "}},
      {std::nullopt, std::string(45, 'a') + " ", {std::string(45, 'a') + " "}},
      {std::nullopt, std::string(44, 'a') + " b ", {std::string(44, 'a') + " ", "b "}},
      // A header of 46 characters leaves a limit so large that nothing wraps.
      {std::string_view(header46), repeat("word", 30), {header46 + " " + repeat("word", 30)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    injector.sent.clear();
    chat.clientMessage(remote, c.header, c.message);
    EXPECT_EQ(lineTexts(), c.lines);
  }
}

TEST_F(ChatPacketsTest, DisconnectSequenceOnTheClock) {
  // Watches the record's lifetime without prolonging it.
  std::weak_ptr<players::MCPlayer> weak = remote;
  chat.sendDisconnectMessage(remote, "Sorry, this server is full.", false);
  ASSERT_EQ(injector.sent.size(), 1u);
  EXPECT_EQ(injector.sent[0].path, Path::CS);
  EXPECT_TRUE(injector.sent[0].encap && injector.sent[0].encappedPacket);  // whatever the caller passed
  EXPECT_EQ(injector.sent[0].data,
            util::dataFromHexString("91 001B " + hexOf("Sorry, this server is full.")));

  // The record is held for the delayed notifications even when nobody else keeps it.
  remote.reset();
  queue.advanceSeconds(0.999);
  EXPECT_EQ(injector.sent.size(), 1u);
  ASSERT_FALSE(weak.expired());

  // Completes exactly one second, when both notifications go out together, SS before CS.
  queue.advanceSeconds(0.001);
  ASSERT_EQ(injector.sent.size(), 3u);
  EXPECT_EQ(injector.sent[1].path, Path::SS);
  EXPECT_EQ(injector.sent[2].path, Path::CS);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(injector.sent[i].hex, "15");
    EXPECT_TRUE(injector.sent[i].encap);
    EXPECT_FALSE(injector.sent[i].encappedPacket);
    EXPECT_EQ(injector.sent[i].player, weak.lock());
  }
  // The recorded sends refer to the player too, so they are cleared before checking that nothing
  // holds the record any longer.
  injector.sent.clear();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(chat.pendingDisconnects(), 0u);

  // A kicked player still gets his disconnect message.
  auto kicked = std::make_shared<players::MCPlayer>();
  // Unlike clientMessage, which sends nothing to a kicked player, this path ignores the flag: one
  // disconnect packet and two notifications make 3.
  kicked->kicked = true;
  chat.sendDisconnectMessage(kicked, "You were kicked", true);
  queue.advanceSeconds(1.0);
  EXPECT_EQ(injector.sent.size(), 3u);
}

TEST_F(ChatPacketsTest, PendingNotificationsEndWithTheirOwner) {
  {
    ChatPackets shortLived{injector, queue, ids, registry};
    shortLived.sendDisconnectMessage(remote, "bye", true);
  }
  // Well past the one-second delay, so a timer that had outlived shortLived would have fired by
  // now.
  queue.advanceSeconds(2.0);
  EXPECT_EQ(injector.sent.size(), 1u);  // only the DISCONNECT packet
  EXPECT_EQ(queue.activeTimers(), 0u);
}

}  // namespace
}  // namespace zarn::server
