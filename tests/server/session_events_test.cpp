// The rules of a player's life in a hosted world, driven through the frame processor with
// recording fakes: connection request, login admission, play status, start game, player list,
// add player, disconnection and the fake player's pings.
#include "server/session_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "codec/frame_codec.h"
#include "config/protocol.h"
#include "fakes/raknet_frames.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/fake_udp.h"
#include "platform/fake/manual_queue.h"
#include "platform/fake/recording_script_sink.h"
#include "players/registry.h"
#include "server_test_support.h"
#include "util/hex.h"

namespace zarn::server {
namespace {

using codec::Direction;
using codec::DirectionToClient;
using codec::DirectionToFakePlayer;
using codec::DirectionToServer;
using players::PlayerPtr;
using Path = testing::RecordingInjector::Path;
using util::Bytes;
using namespace std::chrono_literals;

// The settings, the protocol state and the player files are all built with this one key. A test
// that saves a player file and expects the rules to load it again depends on that.
constexpr std::string_view kKey = "k3y0f41lowercaselettersanddigits123456789";
// The packet builders below write these identifiers directly, so they have to agree with the
// protocol entry the fixture's constructor loads. If they differ, the processor does not recognise
// the packets and the rules under test do not run.
constexpr std::uint8_t kWrapper = 0x8E;
constexpr std::uint8_t kLogin = 0x8F;
constexpr std::uint8_t kPlayStatus = 0x90;
constexpr std::uint8_t kDisconnect = 0x91;
constexpr std::uint8_t kText = 0x93;
constexpr std::uint8_t kStartGame = 0x95;
constexpr std::uint8_t kAddPlayer = 0x96;

// One recorded call of movePlayer. The fields stand in the order of that call's arguments because
// the recorder fills them by position. Six of them are floats, so a swapped pair would still
// compile.
struct Move {
  PlayerPtr player;
  float x, y, z, yaw, pitch, bodyYaw;
};

// Packets enter through process() or the codec, the rules of `events` run on them, and the tests
// read what the fakes and the player records hold afterwards. The clock stands still until a test
// advances the queue, so delayed work happens at a known moment.
class SessionEventsTest : public ::testing::Test {
 protected:
  // The protocol entry is loaded before any packet is built or judged. The owner goes into the
  // registry under his fixed key, while the fake player is held in its own field and is not put
  // there.
  SessionEventsTest() {
    protocol.getFailsafeData();
    protocol.loadProtocolConfig(false);
    players.hostPlayer = players::makeOwnerPlayer(nullptr, std::nullopt);
    players.hostPlayer->name = "Bob";
    players.hostPlayer->uname = "BOB";
    players.put(std::string(players::kOwnerKey), players.hostPlayer);
    players.fakePlayer = players::makeFakePlayer();
    // Without this registration the codec would pass packets on without the session rules seeing
    // them.
    events.registerRules(codec.rules());
  }

  // Records the moves the rules make.
  struct Mover final : PlayerMover {
    explicit Mover(SessionEventsTest& t) : test(t) {}
    void movePlayer(const PlayerPtr& p, float x, float y, float z, float yaw, float pitch,
                    float body) override {
      // The move is recorded but not written into the player's record. A position a test finds in
      // a record was therefore put there by the rules or by the test.
      test.moves.push_back({p, x, y, z, yaw, pitch, body});
    }
    // Moves of this second kind leave no trace in `moves`, so a test that counts moves counts
    // movePlayer calls alone.
    void movePlayerSS(const PlayerPtr&, float, float, float, float, float, float) override {}
    SessionEventsTest& test;
  };
  // Records what the rules ask of the running session.
  struct Control final : SessionControl {
    explicit Control(SessionEventsTest& t) : test(t) {}
    void worldEnd() override { ++test.worldEnds; }
    // The same field serves as input and output: a test sets the step before the packet and reads
    // what the rules left there. An empty value stands for a session that is not running.
    std::optional<std::int32_t> handshakeStepIndex() const override { return test.stepIndex; }
    void setHandshakeStepIndex(std::int32_t i) override { test.stepIndex = i; }
    void setFakePlayerTimeout(std::int32_t) override {}
    void serverAudioMessage(const std::string& text) override { test.spoken.push_back(text); }
    void sendtoSRV(const players::MCPlayer& player, util::ByteView data, std::uint8_t type) override {
      // Each relayed message becomes one string of relay identifier, payload in hex and type, such
      // as "R9:00:17" for a payload of one zero byte with type 17. A player without a relay
      // identifier gives an empty first part.
      test.relayed.push_back(player.pID.value_or("") + ":" + util::stringWithHexFromData(data) + ":" +
                             std::to_string(type));
    }
    void hostingHTMLRefresh() override {
      // The version is read at the moment of the call. This shows whether the rules had already
      // replaced it when they asked for the page to be refreshed.
      test.refreshedWith.push_back(test.protocol.peVersion().value_or("none"));
    }
    HostedOn hostedOn() const override { return test.hostedOn; }
    SessionEventsTest& test;
  };

  // The players hidden again, in order.
  std::vector<PlayerPtr> hidden() const {
    // A player hidden twice appears twice, which lets a test count how often the rules hid him.
    std::vector<PlayerPtr> out;
    for (const auto& s : injector.sent)
      if (s.path == Path::Hide) out.push_back(s.player);
    return out;
  }

  // One data frame holding one unreliable inner packet, wrapped unless told otherwise.
  static Bytes frame(util::ByteView packet, bool wrapped = true) {
    // The header takes 7 bytes: one for the frame type, three for the sequence number, one for the
    // flags and two for the length. Readers of a processed frame skip that many.
    util::ByteWriter w;
    // The length is in bits and includes the wrapper byte: a wrapped play status of 5 bytes gives
    // (5 + 1) * 8 = 48. The field has 16 bits, so wrapper and packet together must stay below 8192
    // bytes or the length wraps round.
    w.u8(0x84).u24le(7).u8(0x00).u16be(static_cast<std::uint16_t>((packet.size() + (wrapped ? 1 : 0)) * 8));
    if (wrapped) w.u8(kWrapper);
    w.bytes(packet);
    return w.take();
  }

  // The processor's result for one packet: the frame that goes on.
  Bytes process(util::ByteView packet, const PlayerPtr& player, Direction direction, bool* same = nullptr) {
    // The returned bytes are the whole frame with its header, copied out of the codec's result.
    // `same` becomes false when the packet was rewritten and also when it was replaced by the drop
    // placeholder, so a test that must tell the two apart has to look at the bytes.
    const Bytes in = frame(packet);
    const codec::DecodedFrame out = codec.decode84(in, player, direction);
    if (same) *same = out.isReceived();
    return Bytes(out.bytes().begin(), out.bytes().end());
  }

  // The two numbers after the name make up the last 8 bytes. The renaming test compares them to
  // see that a longer or shorter name did not damage what follows it.
  static Bytes loginPacket(std::string_view name) {
    util::ByteWriter w;
    w.u8(kLogin).u16be(static_cast<std::uint16_t>(name.size())).text(name).u32be(45).u32be(45);
    return w.take();
  }
  // The name in a login as the game receives it (a frame as built by frame()).
  static std::string nameInFrame(const Bytes& f) {
    // This works for a frame with a single wrapped, unreliable packet, as frame() builds it. Other
    // flags or a missing wrapper would shift the name's position.
    util::ByteReader r(f);
    r.skip(7);
    r.u8();  // wrapper
    r.u8();  // identifier
    return util::asString(r.bytes(r.u16be()));
  }

  // The packet has 46 bytes: 22 up to the end of the entity id, 12 zero bytes, then three floats
  // of 4 bytes. The position thus starts at offset 34, and a packet cut to 45 bytes lacks the last
  // byte of z.
  static Bytes startGamePacket(std::uint64_t eid, std::uint8_t dimension = 0, float x = 10.5f,
                               float y = 64.0f, float z = 20.25f, std::uint32_t seed = 12345) {
    util::ByteWriter w;
    w.u8(kStartGame).u32be(seed).u8(dimension).u32be(1).u32be(2).u64be(eid);
    w.u32be(0).u32be(0).u32be(0);
    w.f32be(x).f32be(y).f32be(z);
    return w.take();
  }
  // The result has 5 bytes, so its first 4 make a status that is cut short.
  static Bytes playStatus(std::uint32_t status) {
    return util::ByteWriter().u8(kPlayStatus).u32be(status).take();
  }

  // A remote player on WiFi, known to the registry.
  PlayerPtr remote(std::uint16_t port, std::string clientID = "") {
    // The registry key is made from host and port. The host is fixed, so the port alone tells
    // players apart and each player who is to be present together with others needs his own.
    players::PeerStart start;
    start.key = players::wifiKey("127.0.0.3", port);
    start.host = "127.0.0.3";
    start.port = port;
    PlayerPtr p = players::makePeerPlayer(std::move(start));
    // The default identifier has sixteen characters and ends in a number from 10 to 99. Port 8200
    // gives 8200 % 90 + 10 = 20. Ports that lie 90 apart would share an identifier, which matters
    // where bans are matched by it.
    p->clientID = clientID.empty() ? "00000000000000" + std::to_string(port % 90 + 10) : std::move(clientID);
    players.put(p->chp, p);
    return p;
  }
  // A remote player who logged in under `name` and whose game has started.
  PlayerPtr joined(std::uint16_t port, std::string_view name, bool spawned = true) {
    // The port doubles as the entity id, so a player joined on port 8500 is found under entity
    // 8500. With `spawned` false he has a name but no start-game packet. Neither form sends the
    // play status, so no welcome is given here.
    PlayerPtr p = remote(port);
    process(loginPacket(name), p, DirectionToServer);
    if (spawned) process(startGamePacket(port), p, DirectionToClient);
    return p;
  }

  // The chat lines sent to a player (Path CS) or to the owner (as the fake player), in order.
  std::vector<std::string> linesTo(const PlayerPtr& player) const {
    // A null player selects the owner, whose lines are sent as the fake player.
    std::vector<std::string> out;
    for (const auto& s : injector.sent) {
      const bool owner = s.path == Path::Fake;
      // For a given player this keeps the packets sent to exactly that record. For null it keeps
      // everything sent as the fake player, and the check on the identifier below removes what is
      // not chat.
      if (player ? !(s.path == Path::CS && s.player == player) : !owner) continue;
      const Bytes b = util::dataFromHexString(s.hex);
      // The message starts after ten bytes. The length is tested first so that a shorter packet,
      // such as a one-byte disconnect, is passed over before its bytes are read or cut.
      if (b.size() < 10 || b[0] != kText) continue;
      out.push_back(util::asString(util::ByteView(b).subspan(10)));
    }
    return out;
  }
  // The text of a notice under `header` as the wrapped lines carry it (every line but the last
  // ends with its space, so joining them gives the message back).
  static std::string noticeText(const std::vector<std::string>& lines, std::string_view header) {
    // Lines under other headers are skipped, so unrelated notices do not disturb the result. Two
    // notices under the same header would run together, which is why tests clear the injector or
    // use this where one notice is expected.
    std::string text;
    const std::string prefix = std::string(header) + " ";
    for (const auto& l : lines)
      if (l.starts_with(prefix)) text += l.substr(prefix.size());
    return text;
  }
  // Lines with their wrapped continuations joined back: a line that ends with a space goes on in
  // the next one, under the same bracketed header.
  static std::vector<std::string> notices(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // The test looks at the text joined so far, so a message wrapped over three or more lines is
      // gathered too. The first line that does not end in a space closes the notice.
      if (!out.empty() && !out.back().empty() && out.back().back() == ' ') {
        // The repeated header is cut from a continuation: "[List] Ann has " followed by "[List] id
        // 1." becomes "[List] Ann has id 1.". A continuation without a header is added whole.
        const auto end = l.find("] ");
        out.back() += end == std::string::npos ? l : l.substr(end + 2);
      } else {
        out.push_back(l);
      }
    }
    return out;
  }
  // Players are compared by record and not by name. The packets come back as upper-case hex, so an
  // expected one-byte disconnect is written "15".
  std::vector<std::string> packetsTo(const PlayerPtr& player, Path path) const {
    std::vector<std::string> out;
    for (const auto& s : injector.sent)
      if (s.path == path && s.player == player) out.push_back(s.hex);
    return out;
  }

  // Members are built in the order they are declared and destroyed in reverse. The folder comes
  // first so that it exists before the documents use it and is removed after everything that may
  // still hold files in it.
  testing::TempFolder folder;
  platform::Settings settings{nlohmann::json{{"storedDataKey", std::string(kKey)}}};
  platform::Documents documents{folder.data()};
  platform::fake::RecordingScriptSink script;
  // No real time passes in these tests. Delayed sends and the leave check run when the queue is
  // advanced, so a check made before that sees the state before the delay.
  platform::fake::ManualQueue queue;
  platform::fake::FakeHttpClient http;
  config::ProtocolState protocol{settings, std::string(kKey), documents, script, http};
  config::HostingSwitches switches;
  players::PlayerRegistry players;
  testing::RecordingInjector injector;
  // This and the control hold a reference to the fixture and write into members declared further
  // down. They must not be called before the fixture is fully built.
  Mover mover{*this};
  Control control{*this};
  ChatPackets chat{injector, queue, protocol.packetIds(), players};
  PermissionGroups groups = builtInPermissionGroups();
  BanList banList{documents};
  PlayerDataStore playerData{documents, std::string(kKey), groups};
  // This is the payload that appears as "00" in the recorded relay messages.
  const Bytes voiceControlPayload{0x00};
  // The rules share these objects with the tests, so a test can change a switch, a ban entry or a
  // player between two packets and the next packet is judged by the new state.
  SessionEvents events{{players, injector, mover, control, chat, banList, playerData, protocol, switches,
                        voiceControlPayload, queue}};
  codec::FrameCodec codec{protocol.packetIds()};

  int worldEnds = 0;
  HostedOn hostedOn{true, true, true};  // what the session is hosted on, as the control tells
  std::vector<Move> moves;
  // It starts empty, which means no handshake is under way.
  std::optional<std::int32_t> stepIndex;
  std::vector<std::string> spoken;
  std::vector<std::string> relayed;
  std::vector<std::string> refreshedWith;
};

TEST_F(SessionEventsTest, ConnectionRequestGivesTheClientIdentifier) {
  const PlayerPtr p = remote(5000, "X");
  // One identifier byte is followed by the eight bytes that become the client identifier in hex,
  // 00 00 C1 1E 47 C1 1E 4F, and two more bytes. The shortened packet below keeps 8 of the 11
  // bytes and so has one byte of the identifier too few.
  const Bytes request = {0x09, 0x00, 0x00, 0xC1, 0x1E, 0x47, 0xC1, 0x1E, 0x4F, 0x00, 0x00};
  bool same = false;
  process(request, p, DirectionToServer, &same);
  EXPECT_TRUE(same);
  EXPECT_EQ(p->clientID, "0000C11E47C11E4F");
  process(util::ByteView(request).first(8), p, DirectionToServer);  // too short: kept
  EXPECT_EQ(p->clientID, "0000C11E47C11E4F");
}

TEST_F(SessionEventsTest, UniqueNamesAndTheRewrittenLogin) {
  struct Before {
    std::string name;
    bool spawned = true;
  };
  // `before` lists the players who log in first, in order. `nickname` is the name a relay gave the
  // player, and where present it takes the place of the name in the login.
  struct Case {
    const char* title;
    std::string owner;
    std::vector<Before> before;
    std::string login;
    std::optional<std::string> nickname;
    std::string expected;
  };
  // Names are compared without regard to case, and a taken one gets a number behind the spelling
  // the player sent: after Alex and alex2, ALEX becomes ALEX3. Cleaning comes before that check.
  // ZARNPE in any case first becomes steve, and if a steve is already there the result is steve2.
  const Case cases[] = {
      {"Alex then alex", "Bob", {{"Alex"}}, "alex", {}, "alex2"},
      {"Alex not yet spawned is not seen", "Bob", {{"Alex", false}}, "alex", {}, "alex"},
      {"the third of a name", "Bob", {{"Alex"}, {"alex"}}, "ALEX", {}, "ALEX3"},
      {"owner Alex, joining alex", "Alex", {}, "alex", {}, "alex2"},
      {"owner Alex, joining Alex", "Alex", {}, "Alex", {}, "Alex2"},
      {"owner alex, joining Alex: only the lookup", "alex", {}, "Alex", {}, "Alex2"},
      {"all digits", "Bob", {}, "1234", {}, "_1234"},
      {"empty name", "Bob", {}, "", {}, "_"},
      {"a space", "Bob", {}, "Big Al", {}, "Big_Al"},
      {"the fake player's name", "Bob", {}, "ZARNPE", {}, "steve"},
      {"the fake player's name again", "Bob", {{"zarnpe"}}, "ZarnPe", {}, "steve2"},
      {"a relay nickname", "Bob", {}, "Steve", "Nicky Q", "Nicky_Q"},
      {"a plain name", "Bob", {{"Alex"}}, "Sam", {}, "Sam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Clearing takes the owner out of the registry as well, so he is put back before the case
    // gives him his name. Players left over from the case before would change the numbers.
    players.clear();
    players.put(std::string(players::kOwnerKey), players.hostPlayer);
    players.setName(players.hostPlayer, c.owner);
    std::uint16_t port = 6000;
    // Each earlier player takes the next port. After the loop `port` is free for the player under
    // test, who thus gets a key of his own.
    for (const Before& b : c.before) joined(port++, b.name, b.spawned);

    const PlayerPtr p = remote(port);
    // The nickname must be in the record before the login is processed, because the name is chosen
    // at that moment.
    p->srvClientNick = c.nickname;
    bool same = false;
    const Bytes out = process(loginPacket(c.login), p, DirectionToServer, &same);
    EXPECT_EQ(p->name, c.expected);
    EXPECT_EQ(p->uname, players::upperName(c.expected));
    EXPECT_EQ(nameInFrame(out), c.expected);
    // The frame goes on untouched exactly when the final name equals the one sent. A rewrite
    // without need would fail here even though the name is right.
    EXPECT_EQ(same, c.expected == c.login);
    if (!same) {
      // The name as it was sent stays in the record in upper case: for the login "1234" the name
      // is "_1234" and the old name "1234".
      EXPECT_EQ(p->uoldname, players::upperName(c.login));
      // Everything behind the name goes on unchanged.
      EXPECT_EQ(Bytes(out.end() - 8, out.end()), (Bytes{0, 0, 0, 45, 0, 0, 0, 45}));
    }
  }
}

// A name that is not UTF-8 is the player's name in its valid form (each stray part U+FFFD) for
// zarn; the game gets the login as sent unless the name changes for another reason, and then gets
// valid text.
#define REPL "\xEF\xBF\xBD"  // U+FFFD

TEST_F(SessionEventsTest, NamesThatAreNotUtf8AreTheirValidForm) {
  struct Case {
    const char* title;
    bool afterAStrayByte;  // a player who logged in as "a\xFE" is in the world
    std::string login;
    std::string expected;  // the player's name
    std::string inFrame;   // the name the game gets
  };
  // The three bytes of the surrogate give three replacement characters, while a sequence cut off
  // after two bytes gives one. A space or a name already taken forces a rewrite, and then the
  // frame carries the valid form. Without such a reason the stray bytes stay in the frame while
  // the record holds the valid form.
  const Case cases[] = {
      {"byte FF", false, "bad\xFF", "bad" REPL, "bad\xFF"},
      {"surrogate", false, "\xED\xA0\x80", REPL REPL REPL, "\xED\xA0\x80"},
      {"cut sequence", false, "Al\xE2\x82", "Al" REPL, "Al\xE2\x82"},
      {"two-byte letter", false, "Zo\xC3\xAB", "Zo\xC3\xAB", "Zo\xC3\xAB"},
      {"with a space", false, "x \x80", "x_" REPL, "x_" REPL},
      {"the same valid form as a player's", true, "a\xFF", "a" REPL "2", "a" REPL "2"},
      {"the valid form itself after a stray byte", true, "a" REPL, "a" REPL "2", "a" REPL "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    players.clear();
    players.put(std::string(players::kOwnerKey), players.hostPlayer);
    players.setName(players.hostPlayer, "Bob");
    if (c.afterAStrayByte) {
      const PlayerPtr first = joined(6000, "a\xFE");
      EXPECT_EQ(first->name, "a" REPL);
      // The lookup takes the upper-case name. The replacement character has no upper case, so only
      // the letter in front of it changes.
      EXPECT_EQ(players.getPlayerByNAME("A" REPL), first);
    }
    const PlayerPtr p = remote(6001);
    bool same = false;
    const Bytes out = process(loginPacket(c.login), p, DirectionToServer, &same);
    EXPECT_EQ(p->name, c.expected);
    EXPECT_EQ(nameInFrame(out), c.inFrame);
    EXPECT_EQ(same, c.inFrame == c.login);
  }
}

#undef REPL

TEST_F(SessionEventsTest, BansTellThePlayerAndTheOwner) {
  // `entryKey` is the client identifier a ban is stored under. `entry` is the banned name,
  // followed by a comma and a relay identifier when the ban was made on a relay player.
  struct Case {
    const char* title;
    std::string clientID;
    std::string entryKey;
    std::string entry;
    std::optional<std::string> relayId;
    std::string login;
    std::optional<std::string> notice;  // none: admitted
  };
  // A plain entry matches by client identifier or by name. An entry with a relay identifier needs
  // that same identifier, so mallory without R42 is let in. The notice depends on the name: the
  // same name in any case reads as a new player who is banned, another name as a banned player who
  // joined under it. The unban hint uses the stored name in both.
  const Case cases[] = {
      {"client identifier, same name",
       "0000C11E47C11E47",
       "0000C11E47C11E47",
       "mallory",
       {},
       "Mallory",
       "New player (Mallory) is banned so was kicked. To remove, type : .unban mallory"},
      {"client identifier, another name",
       "0000C11E47C11E47",
       "0000C11E47C11E47",
       "mallory",
       {},
       "Eve",
       "Banned player (mallory) joined as (Eve) so was kicked. To remove, type : .unban mallory"},
      {"relay entry, relay identifier", "00000000000000AA", "00000000000000BB", "mallory,R42", "R42", "Zed",
       "Banned player (mallory) joined as (Zed) so was kicked. To remove, type : .unban mallory"},
      {"relay entry, another relay identifier",
       "00000000000000AA",
       "00000000000000BB",
       "mallory,R42",
       "R7",
       "Zed",
       {}},
      {"relay entry does not ban the name alone",
       "00000000000000AA",
       "00000000000000BB",
       "mallory,R42",
       {},
       "mallory",
       {}},
      {"no connection request seen: no identifier to match", "", "", "mallory", {}, "Eve", {}},
      {"name",
       "00000000000000AA",
       "00000000000000BB",
       "mallory",
       {},
       "MALLORY",
       "New player (MALLORY) is banned so was kicked. To remove, type : .unban mallory"},
      {"name with a space",
       "00000000000000AA",
       "00000000000000BB",
       "big_al",
       {},
       "Big Al",
       "New player (Big_Al) is banned so was kicked. To remove, type : .unban big_al"},
      // `.ban` stores the name as zarn shows it, so a name with a stray byte is banned in that form.
      {"name that is not UTF-8",
       "00000000000000AA",
       "00000000000000BB",
       "bad\xEF\xBF\xBD",
       {},
       "BAD\xFF",
       "New player (BAD\xEF\xBF\xBD) is banned so was kicked. To remove, type : .unban bad\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    injector.sent.clear();
    // The whole list is replaced, so each case is judged against its one entry and nothing remains
    // from the case before.
    banList.entries() = TextMap{{c.entryKey, c.entry}};
    const PlayerPtr p = remote(7000);
    // The identifier is set by hand in place of a connection request, and it must be there before
    // the login because the ban check runs on that packet.
    p->clientID = c.clientID;
    // A relay player is marked as such in addition to carrying his relay identifier. Cases without
    // one remain ordinary WiFi players.
    if (c.relayId) {
      p->srvClient = true;
      p->pID = c.relayId;
    }
    bool same = false;
    const Bytes out = process(loginPacket(c.login), p, DirectionToServer, &same);
    if (!c.notice) {
      EXPECT_TRUE(same);
      // A login that is let in causes no packet to the player. The names in these cases need no
      // change either, so the frame must also be the one received.
      EXPECT_TRUE(packetsTo(p, Path::CS).empty());
      continue;
    }
    // Dropped: the placeholder goes on in the login's place.
    EXPECT_EQ(Bytes(out.begin() + 7, out.end()), (Bytes{kWrapper, 0x85, 3, 0, 0, 0, 0}));
    // The player receives exactly one packet, the disconnect with the ban text, and receives it
    // before any time has passed.
    EXPECT_EQ(
        packetsTo(p, Path::CS),
        (std::vector<std::string>{util::stringWithHexFromData(disconnectPacket(kDisconnect, kBannedText))}));
    EXPECT_EQ(noticeText(linesTo(nullptr), "[Ban]"), *c.notice);
    // The packet that tells the game the player has left is checked after a second on the manual
    // clock, since work put on the queue with a delay runs when the time is advanced.
    queue.advanceSeconds(1.0);
    EXPECT_EQ(packetsTo(p, Path::SS), (std::vector<std::string>{"15"}));
  }
}

TEST_F(SessionEventsTest, PlayerLimitCountsTheOwner) {
  // The owner counts as one, so a limit of 2 leaves room for a single remote player. Ann takes it
  // with her start-game packet.
  events.values().owner.playerJoinLimit = 2;
  const PlayerPtr first = joined(8000, "Ann");
  EXPECT_EQ(first->name, "Ann");
  EXPECT_TRUE(packetsTo(first, Path::CS).empty());

  const PlayerPtr second = remote(8001);
  // The flag starts as true so that the check below proves it was set to false by this packet.
  bool same = true;
  process(loginPacket("Ben"), second, DirectionToServer, &same);
  EXPECT_FALSE(same);
  EXPECT_EQ(packetsTo(second, Path::CS), (std::vector<std::string>{util::stringWithHexFromData(
                                             disconnectPacket(kDisconnect, kServerFullText))}));
  EXPECT_EQ(
      noticeText(linesTo(nullptr), "[PlayerLimit]"),
      "WARNING : Player limit reached, new player (Ben) was not allowed to join. Type .pl off to remove "
      "player limit.");
  // The refusal comes before the name is stored, so a player who was turned away does not occupy
  // the name.
  EXPECT_TRUE(second->name.empty());

  // A limit of 1: the owner alone fills the world.
  players.remove(first->chp);
  // Ann has been removed and Ben never started, so neither of them counts when the limit of 1
  // refuses the next player.
  events.values().owner.playerJoinLimit = 1;
  const PlayerPtr third = remote(8002);
  process(loginPacket("Cid"), third, DirectionToServer);
  EXPECT_EQ(packetsTo(third, Path::CS).size(), 1u);
}

TEST_F(SessionEventsTest, SplitLoginIsJudgedOnceOnItsFirstFragment) {
  const PlayerPtr p = remote(8100);
  Bytes login = {kWrapper};
  const Bytes body = loginPacket("1234");
  login.insert(login.end(), body.begin(), body.end());
  // The wrapped login takes 16 bytes: 1 for the wrapper and 15 for identifier, length, name and
  // the two numbers. Filling it up to 40 bytes gives two fragments of 20 with the whole name in
  // the first.
  login.resize(40, 0xAB);
  const auto fragment = [&](std::uint32_t index, util::ByteView part) {
    util::ByteWriter w;
    // The flag 0x10 marks a split packet, and the next line adds the fragment count, the split id
    // and the index. Both fragments carry split id 9, which ties them to one packet.
    w.u8(0x84).u24le(index).u8(0x10).u16be(static_cast<std::uint16_t>(part.size() * 8));
    w.u32be(2).u16be(9).u32be(index).bytes(part);
    return w.take();
  };
  const Bytes first = fragment(0, util::ByteView(login).first(20));
  const codec::DecodedFrame a = codec.decode84(first, p, DirectionToServer);
  // The first fragment is rewritten, because "1234" becomes "_1234" before the second one has
  // arrived.
  EXPECT_FALSE(a.isReceived());
  EXPECT_EQ(p->name, "_1234");

  // The name is emptied so that a second judgement of the same login would show by filling it
  // again.
  p->name.clear();
  const Bytes last = fragment(1, util::ByteView(login).subspan(20));
  const codec::DecodedFrame b = codec.decode84(last, p, DirectionToServer);
  EXPECT_TRUE(b.isReceived());
  EXPECT_TRUE(p->name.empty());  // the verdict went out with fragment 0: no second look
}

TEST_F(SessionEventsTest, SpawnedPlayerIsWelcomedAndNumberedOnce) {
  switches.adventureModePlaceOn = true;
  switches.adventureModeBreakOn = true;
  const PlayerPtr ann = joined(8200, "Ann");
  // A file of this world gives Ann her group.
  events.values().worldSeed = 12345;
  // Ann holds Full only while her file is written and is set back before she spawns. If she has
  // Full afterwards, it came from the file. The world seed is set by hand above because a player's
  // start-game packet does not change it.
  ann->permissions = "Full";
  playerData.savePlayerData(*ann, false, 12345, events.values().owner);
  ann->permissions = "Default";
  const PlayerPtr ghost = joined(8201, "Gus");
  ghost->invisible = true;

  // Status 3 is the moment of spawning. Her file is read before she is numbered, so the notice
  // about her group comes ahead of the one with her id. The owner hears these two but not her
  // welcome.
  process(playStatus(3), ann, DirectionToClient);
  const std::vector<std::string> expected = {
      "[Zarn v2.30.0] Type .h for a command list.",     "[Zarn v2.30.0] Use ? for cmd help, eg : .in ?",
      "[AdventureMode] Block placement is NOT ALLOWED", "[AdventureMode] Block breaking is NOT ALLOWED",
      "[SetPerm] Set Full permissions for Ann.",        "[List] Ann has id 1.",
  };
  EXPECT_EQ(notices(linesTo(ann)), expected);
  EXPECT_EQ(notices(linesTo(nullptr)),
            (std::vector<std::string>{"[SetPerm] Set Full permissions for Ann.", "[List] Ann has id 1."}));
  EXPECT_EQ(ann->playerID, 1u);
  // The player who is invisible has to be hidden again for each newcomer, as the record of one
  // hide for one spawn shows.
  EXPECT_EQ(hidden(), (std::vector<PlayerPtr>{ghost}));

  // Spawning again (a respawn): no second welcome, no new number; the invisible stay hidden.
  process(playStatus(3), ann, DirectionToClient);
  EXPECT_EQ(notices(linesTo(ann)).size(), expected.size());
  EXPECT_EQ(ann->playerID, 1u);
  EXPECT_EQ(hidden().size(), 2u);

  // The numbers go on from the last one given, so the second player to spawn gets 2 although Ann
  // spawned twice.
  process(playStatus(3), ghost, DirectionToClient);
  EXPECT_EQ(ghost->playerID, 2u);
  EXPECT_EQ(linesTo(ghost).back(), "[List] Gus has id 2.");
  EXPECT_EQ(ghost->permissions, "Default");

  // Other statuses towards a player, and a status cut short, change nothing.
  const auto before = injector.sent.size();
  // The count was taken before this join, so the check below also proves that logging in and
  // starting send nothing by themselves.
  const PlayerPtr cid = joined(8202, "Cid");
  process(playStatus(1), cid, DirectionToClient);
  process(util::ByteView(playStatus(3)).first(4), cid, DirectionToClient);
  EXPECT_EQ(injector.sent.size(), before);
  // A player number of 0 means that none has been given yet.
  EXPECT_EQ(cid->playerID, 0u);
}

TEST_F(SessionEventsTest, RefusedFakePlayerFallsBackToTheNextEntry) {
  // This builds a small protocol entry whose handshake steps are recognisable strings. After a
  // switch of entries, the packet that was sent tells which script and which step it came from.
  const auto entry = [](std::vector<std::string> steps, std::string version) {
    nlohmann::json handshake = nlohmann::json::array();
    for (const auto& s : steps) handshake.push_back({{"data", s}, {"waitfor", "ACK"}});
    return nlohmann::json{{"LOGIN_PACKET", 0x8F},
                          {"PLAY_STATUS_PACKET", 0x90},
                          {"TEXT_PACKET", 0x93},
                          {"PACKET_ENCAP_IN_ON", 1},
                          {"PACKET_ENCAP_PACKET", 0x8E},
                          {"handshake", handshake},
                          {"other",
                           {{"outdatedC", "old client"},
                            {"outdatedS", "old server"},
                            {"oldPEVersion", "OLD"},
                            {"newPEVersion", "NEW"},
                            {"PEVersion", version}}}};
  };
  struct Case {
    const char* title;
    std::uint32_t status;
    std::optional<std::int32_t> index;
    std::vector<std::string> nextSteps;
    std::optional<std::string> resent;
    std::optional<std::int32_t> indexAfter;
    const char* spoken;
    const char* version;
  };
  // The index points one past the step that is sent again: with index 2 the rules go back to 1 and
  // send B1 from the new script, with index 5 they send B4. If that step does not exist there, or
  // no step lies before the index, nothing is sent and the index stays as it was.
  const Case cases[] = {
      {"client outdated", 1, 2, {"B0", "B1", "B2"}, "B1", 1, "old client", "OLD"},
      {"server outdated", 2, 5, {"B0", "B1", "B2", "B3", "B4", "B5"}, "B4", 4, "old server", "NEW"},
      {"the step is not in the next script", 1, 4, {"B0", "B1"}, {}, 4, "old client", "OLD"},
      {"index at the first step", 1, 0, {"B0"}, {}, 0, "old client", "OLD"},
      {"no session", 2, {}, {"B0"}, {}, {}, "old server", "NEW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    protocol.setProtocolConfig(
        {{"protocols", {"a", "b"}}, {"a", entry({"A0", "A1", "A2"}, "vA")}, {"b", entry(c.nextSteps, "vB")}});
    // The case before has moved on to the second entry, so the loop below steps on until the first
    // one is current again. Each case needs that start to show a change from index 0 to 1.
    protocol.loadProtocolConfig(false);
    while (protocol.protocolIndex() != 0) protocol.loadProtocolConfig(true);
    injector.sent.clear();
    spoken.clear();
    refreshedWith.clear();
    // The flag stays set once a version has changed, so without this the check in a later case
    // would pass on the result of an earlier one.
    events.clearPeVersionChanged();
    stepIndex = c.index;

    process(playStatus(c.status), players.fakePlayer, DirectionToFakePlayer);
    EXPECT_EQ(protocol.protocolIndex(), 1u);
    EXPECT_EQ(spoken, (std::vector<std::string>{c.spoken}));
    EXPECT_EQ(refreshedWith, (std::vector<std::string>{c.version}));  // the page hears the replaced version
    EXPECT_TRUE(events.peVersionChanged());
    EXPECT_EQ(stepIndex, c.indexAfter);
    if (c.resent) {
      // The repeated step goes out once and as it stands, without being put in a frame or given a
      // wrapper, as the two flags below show.
      ASSERT_EQ(injector.sent.size(), 1u);
      EXPECT_EQ(injector.sent[0].path, Path::Fake);
      EXPECT_EQ(injector.sent[0].hex, *c.resent);
      EXPECT_FALSE(injector.sent[0].encap);
      EXPECT_FALSE(injector.sent[0].encappedPacket);
    } else {
      EXPECT_TRUE(injector.sent.empty());
    }
    EXPECT_EQ(worldEnds, 0);  // the session goes on
  }
}

// The owner's hosting notice names the ways in that are switched on and open now; one whose
// advertising fails is not named, one taken later is told then.
TEST_F(SessionEventsTest, FakePlayerSpawnGoesOutOfSightAndGreetsTheOwnerOnce) {
  struct Case {
    const char* title;
    config::HostingSwitches switches;
    HostedOn open;
    std::vector<std::string> hosting;
  };
  // This note is expected when at least one way in is switched on and the Internet is not. With
  // everything switched off, the longer notice about not hosting takes its place.
  const std::string note =
      "[HOSTING] NOTE:To host online create and select an internet configuration on the hosting page in Zarn "
      "PE.";
  const HostedOn all{true, true, true};
  // A way in is named when its switch is on and the session reports it open. Bluetooth switched on
  // but not open is left out, and with nothing open the line that lists the ways in is missing
  // altogether. The adventure mode lines come before the hosting lines.
  const Case cases[] = {
      {"nothing",
       {},
       all,
       {"[HOSTING] Not hosting on any connnections, to host online, over WiFi or Bluetooth create and select "
        "a configuration on the hosting page in Zarn PE."}},
      {"WiFi", {.localWiFiOn = true}, all, {"[HOSTING] Your server is being hosted on: Local WiFi.", note}},
      {"all three",
       {.internetOn = true, .localBTOn = true, .localWiFiOn = true},
       all,
       {"[HOSTING] Your server is being hosted on: Internet, Bluetooth, Local WiFi."}},
      {"Internet and WiFi, adventure mode",
       {.internetOn = true, .localWiFiOn = true, .adventureModeBreakOn = true, .adventureModePlaceOn = true},
       all,
       {"[AdventureMode] Player block placement is NOT ALLOWED",
        "[AdventureMode] Player block breaking is NOT ALLOWED",
        "[HOSTING] Your server is being hosted on: Internet, Local WiFi."}},
      {"peer-to-peer advertising failed",
       {.localBTOn = true, .localWiFiOn = true},
       {false, false, true},
       {"[HOSTING] Your server is being hosted on: Local WiFi.", note}},
      {"switched on, nothing open yet", {.localBTOn = true, .localWiFiOn = true}, {}, {note}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    switches = c.switches;
    hostedOn = c.open;
    injector.sent.clear();
    moves.clear();
    // The mark that the owner has been greeted outlasts a case, so it is taken back to make each
    // case behave like a new session.
    players.hostPlayer->sentWelcome = false;
    // The fake player keeps its own x and z and gets height 600 and pitch -90, so values that
    // differ from 0 are needed here to show that these two were taken over.
    players.fakePlayer->fx = 12.0f;
    players.fakePlayer->fz = -7.0f;

    process(playStatus(3), players.fakePlayer, DirectionToFakePlayer);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].player, players.fakePlayer);
    EXPECT_EQ(std::vector<float>(
                  {moves[0].x, moves[0].y, moves[0].z, moves[0].yaw, moves[0].pitch, moves[0].bodyYaw}),
              std::vector<float>({12.0f, 600.0f, -7.0f, 0.0f, -90.0f, 0.0f}));
    // These lines are kept so that their number can be compared after the second spawn, when the
    // greeting must not be repeated.
    const auto lines = linesTo(nullptr);
    std::vector<std::string> expected = {"[CONFIG] Configuration Loaded.",
                                         "[Zarn v2.30.0] Type .h for a command list.",
                                         "[Zarn v2.30.0] Use ? for cmd help, eg : .in ?"};
    expected.insert(expected.end(), c.hosting.begin(), c.hosting.end());
    EXPECT_EQ(notices(lines), expected);

    // Once per session: a second spawn only moves.
    process(playStatus(3), players.fakePlayer, DirectionToFakePlayer);
    EXPECT_EQ(moves.size(), 2u);
    EXPECT_EQ(linesTo(nullptr).size(), lines.size());
  }
}

// A way in taken after the owner's notice is told to him then, and only then.
TEST_F(SessionEventsTest, AWayInOpenedLaterIsToldToTheOwner) {
  switches = {.localBTOn = true, .localWiFiOn = true};
  // Bluetooth is switched on but not open yet, so the greeting will name WiFi alone and the later
  // call has something new to report.
  hostedOn = {false, false, true};
  events.hostingAdded("Bluetooth");  // before the notice: the notice will name it
  EXPECT_TRUE(notices(linesTo(nullptr)).empty());
  process(playStatus(3), players.fakePlayer, DirectionToFakePlayer);
  const std::size_t before = notices(linesTo(nullptr)).size();
  // This is the same call as before the spawn. It now produces a line because the owner has had
  // his greeting and would not learn of Bluetooth otherwise.
  events.hostingAdded("Bluetooth");
  const auto lines = notices(linesTo(nullptr));
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), "[HOSTING] Your server is now also hosted on: Bluetooth.");
}

TEST_F(SessionEventsTest, StartGameKeepsWorldValuesAndCutPositions) {
  struct Case {
    const char* title;
    float x, y, z;
    float fx, fy, fz;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Coordinates lose their fraction and are held between 0 and the largest 32-bit unsigned number,
  // and NaN becomes 0. As a float that limit rounds up to 4294967296, so both spellings in the
  // table are the same value. 16777217 likewise rounds to 16777216 before it is written.
  const Case cases[] = {
      {"fractions dropped", 128.75f, 64.0f, 3.99f, 128.0f, 64.0f, 3.0f},
      {"negative to 0", -3.25f, -0.5f, -1e30f, 0.0f, 0.0f, 0.0f},
      {"NaN and infinities", std::nanf(""), inf, -inf, 0.0f, 4294967295.0f, 0.0f},
      {"huge", 1e30f, 4294967296.0f, 16777217.0f, 4294967295.0f, 4294967295.0f, 16777216.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The seed 0xFFFFFFFE is read as a signed number and gives -2. Generator 1 and game mode 2 are
    // the values the builder writes into each packet.
    process(startGamePacket(0x42, 1, c.x, c.y, c.z, 0xFFFFFFFE), players.fakePlayer, DirectionToFakePlayer);
    const players::MCPlayer& f = *players.fakePlayer;
    EXPECT_EQ(events.values().worldSeed, -2);
    EXPECT_EQ(events.values().worldGenerator, 1);
    EXPECT_EQ(events.values().worldGameMode, 2);
    EXPECT_EQ(f.eid, 0x42u);
    EXPECT_EQ(f.dimension, 1);
    EXPECT_EQ(f.fx, c.fx);
    EXPECT_EQ(f.fy, c.fy);
    EXPECT_EQ(f.fz, c.fz);
  }

  const PlayerPtr p = remote(8300);
  // The count of 1 is the owner. A connected player is added to it when his start-game packet has
  // passed, which makes it 2 further down.
  EXPECT_EQ(players.getPlayerCount(), 1u);
  process(util::ByteView(startGamePacket(0x77)).first(45), p, DirectionToClient);  // too short
  EXPECT_FALSE(p->gotInfo);
  // Dimension 0 marks the player as being in the overworld, and the repeat with dimension 1 below
  // takes the mark away again. His position loses its fraction as the fake player's does, so 1.5
  // is stored as 1.
  process(startGamePacket(0x77, 0, 1.5f, 2.5f, 3.5f, 999), p, DirectionToClient);
  EXPECT_TRUE(p->gotInfo);
  EXPECT_TRUE(p->inOVERWORLD);
  EXPECT_EQ(p->eid, 0x77u);
  EXPECT_EQ(p->fx, 1.0f);
  EXPECT_EQ(events.values().worldSeed, -2);  // a player's start leaves the world's values
  EXPECT_EQ(players.getPlayerCount(), 2u);
  // The entity id came with the packet, after the player was put in the registry, so the lookup by
  // entity has to follow such a change.
  EXPECT_EQ(players.getPlayerByEID(0x77), p);
  process(startGamePacket(0x77, 1), p, DirectionToClient);
  EXPECT_FALSE(p->inOVERWORLD);
}

TEST_F(SessionEventsTest, PlayerListNamesTheOwner) {
  struct Entry {
    std::uint64_t eid;
    std::string name;
  };
  // Each entry has 16 identifier bytes from A0 to AF, the entity id, the name and some closing
  // fields. `cut` removes bytes from the end while the count in front still promises all entries.
  const auto list = [](std::uint8_t type, std::vector<Entry> entries, std::size_t cut = 0) {
    util::ByteWriter w;
    w.u8(0xB9).u8(type).u32be(static_cast<std::uint32_t>(entries.size()));
    for (const Entry& e : entries) {
      for (int i = 0; i < 16; ++i) w.u8(static_cast<std::uint8_t>(0xA0 + i));
      w.u64be(e.eid).u16be(static_cast<std::uint16_t>(e.name.size())).text(e.name).u8(0).u16be(3).text("xyz");
    }
    Bytes b = w.take();
    b.resize(b.size() - cut);
    return b;
  };
  // PLAYER_LIST's identifier in the built-in entry.
  const std::uint8_t id = protocol.packetIds().PLAYER_LIST_PACKET;
  struct Case {
    const char* title;
    Bytes packet;
    std::string owner;
    std::uint64_t eid;
  };
  // The identifier is taken from the loaded entry and not from a constant, so the list is
  // recognised whatever value that entry uses.
  const auto withId = [&](Bytes b) {
    b[0] = id;
    return b;
  };
  // The owner is the entry with his fixed entity id, or else the one with the smallest id. In the
  // cut list Zed has the smaller id 1, but his entry is incomplete, so Alex with 9 is chosen from
  // what was read before it.
  const Case cases[] = {
      {"one entry", withId(list(0, {{5, "Alex"}})), "Alex", 5},
      {"smallest id", withId(list(0, {{9, "Zed"}, {3, "Alex"}, {4, "Ann"}})), "Alex", 3},
      {"the owner's fixed id wins", withId(list(0, {{kOwnerListEid, "Alex"}, {2, "Zed"}})), "Alex",
       kOwnerListEid},
      {"an entry past the end ends the walk", withId(list(0, {{9, "Alex"}, {1, "Zed"}}, 1)), "Alex", 9},
      {"type 1 is not an add", withId(list(1, {{9, "Zed"}})), "", players::kUnknownEid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Name and entity id are reset, so the case with type 1 can show that neither is touched.
    players.setName(players.hostPlayer, "");
    players.setEid(players.hostPlayer, players::kUnknownEid);
    process(c.packet, players.fakePlayer, DirectionToFakePlayer);
    EXPECT_EQ(players.hostPlayer->name, c.owner);
    EXPECT_EQ(players.hostPlayer->eid, c.eid);
    if (!c.owner.empty()) {
      EXPECT_EQ(players.hostPlayer->uname, players::upperName(c.owner));
      EXPECT_EQ(players.hostPlayer->UUID, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    }
  }

  // The owner's lock and limit come back from his file of this world only.
  events.values().worldSeed = 777;
  // The values are saved under seed 777 and then reset, so the lock and the limit of 3 can come
  // back only by way of the file. The player list triggers the loading, since it is what names the
  // owner.
  events.values().owner = {true, 3};
  playerData.savePlayerData(*players.hostPlayer, true, 777, events.values().owner);
  events.values().owner = {};
  process(withId(list(0, {{1, "Alex"}})), players.fakePlayer, DirectionToFakePlayer);
  EXPECT_TRUE(events.values().owner.globalPositionLock);
  EXPECT_EQ(events.values().owner.playerJoinLimit, 3);
  SessionValues nextSession;  // a new session lends its own values
  events.lendValues(nextSession);
  // From here `values()` refers to the new session. No file exists for seed 778, so the defaults
  // remain, although the same owner has one for another world.
  events.values().worldSeed = 778;
  process(withId(list(0, {{1, "Alex"}})), players.fakePlayer, DirectionToFakePlayer);
  EXPECT_FALSE(events.values().owner.globalPositionLock);
  EXPECT_EQ(events.values().owner.playerJoinLimit, 0);

  // Only what the game tells the fake player counts.
  process(withId(list(0, {{0, "Mallory"}})), joined(8400, "Ann"), DirectionToClient);
  EXPECT_EQ(players.hostPlayer->name, "Alex");
  // The borrowed values are a local of this test, so the loan has to end before they go out of
  // scope.
  events.giveBackValues();
}

TEST_F(SessionEventsTest, AddPlayerPlacesTheRecordOfItsEntity) {
  const PlayerPtr ann = joined(8500, "Ann");
  // The mark is set to false so that its change shows whether a packet was accepted.
  ann->inOVERWORLD = false;
  const auto packet = [&](std::uint64_t eid, std::size_t cut) {
    util::ByteWriter w;
    w.u8(kAddPlayer).bytes(Bytes(16, 0x11)).u16be(3).text("Ann").u64be(eid);
    // After the position come 12 zero bytes, then yaw, body yaw and pitch in that order. Three
    // different values are used so that a mix-up of the angles would be noticed.
    w.f32be(1.0f).f32be(2.0f).f32be(3.0f).u32be(0).u32be(0).u32be(0).f32be(90.0f).f32be(45.0f).f32be(-10.0f);
    Bytes b = w.take();
    b.resize(b.size() - cut);
    return b;
  };
  // The entity id 8500 is Ann's port, which joined() used as her id. The full packet has 66 bytes,
  // and one byte less must leave her record as it is.
  process(packet(8500, 1), players.fakePlayer, DirectionToFakePlayer);  // too short
  EXPECT_FALSE(ann->inOVERWORLD);
  process(packet(8500, 0), ann, DirectionToClient);  // not towards the fake player
  EXPECT_FALSE(ann->inOVERWORLD);
  process(packet(8500, 0), players.fakePlayer, DirectionToFakePlayer);
  EXPECT_TRUE(ann->inOVERWORLD);
  EXPECT_EQ(std::vector<float>({ann->fx, ann->fy, ann->fz, ann->fyaw, ann->fbodyyaw, ann->fpitch}),
            std::vector<float>({1.0f, 2.0f, 3.0f, 90.0f, 45.0f, -10.0f}));
}

TEST_F(SessionEventsTest, DisconnectionOfARemotePlayerAndOfTheFakePlayer) {
  platform::fake::FakeUdpFactory udp(queue);
  const PlayerPtr ann = joined(8600, "Ann");
  // A socket, voice, a relay identifier, a pending removal and two private chats are set up so
  // that each has something to clean up when she leaves.
  ann->serverSocket = udp.create({});
  ann->voiceOn = true;
  ann->pID = "R9";
  ann->removeDeadline = queue.now() + platform::seconds(10);
  const PlayerPtr ben = joined(8601, "Ben");
  ben->chatPlayer = ann;
  players.hostPlayer->chatPlayer = ann;

  bool same = false;
  // The leave is replaced in the frame and Ann stays in the registry for now. Pings to her client
  // decide the matter as the clock advances.
  process(Bytes{0x15}, ann, DirectionToServer, &same);
  // Held from the game while her client is asked whether it was hers; it says nothing.
  EXPECT_FALSE(same);
  EXPECT_EQ(players.find(ann->chp), ann);
  // No answer is given here, so this time is enough for the check to finish and the player to be
  // removed.
  queue.advance(1500ms);
  const auto toHer = packetsTo(ann, Path::CS);
  // She was sent one ping for each silent round and the disconnect at the very end.
  ASSERT_EQ(toHer.size(), players::LeaveCheck::kSilentRun + 1u);
  EXPECT_EQ(toHer.back(), "15");
  EXPECT_EQ(packetsTo(ann, Path::SS), (std::vector<std::string>{"15"}));
  // The socket is to be closed after what is waiting has been sent, so that the disconnect still
  // goes out.
  EXPECT_TRUE(static_cast<platform::fake::FakeUdpSocket&>(*ann->serverSocket).closedAfterSending());
  EXPECT_EQ(players.find(ann->chp), nullptr);
  // The message that ends her voice is sent to the relay three times.
  EXPECT_EQ(relayed, (std::vector<std::string>(3, "R9:00:17")));
  EXPECT_EQ(ben->chatPlayer, nullptr);
  EXPECT_EQ(players.hostPlayer->chatPlayer, nullptr);
  const std::string told = "Private chat to Ann turned off (Ann disconnected)";
  EXPECT_EQ(noticeText(linesTo(ben), "[Chat]"), told);
  EXPECT_EQ(noticeText(linesTo(nullptr), "[Chat]"), told);
  EXPECT_FALSE(ann->removeDeadline);
  EXPECT_EQ(worldEnds, 0);

  // Towards a player it is only passed on.
  process(Bytes{0x15}, ben, DirectionToClient, &same);
  EXPECT_TRUE(same);
  EXPECT_NE(players.find(ben->chp), nullptr);

  // The game drops the fake player: the session ends and the frame stops there.
  const Bytes two = [] {
    // The frame holds a disconnect of 8 bits and then a wrapped play status of 16 bits. The second
    // packet is there to show that reading stops after the first, so just "15" is listed below.
    util::ByteWriter w;
    w.u8(0x84).u24le(1).u8(0).u16be(8).u8(0x15).u8(0).u16be(16).u8(kWrapper).u8(kPlayStatus);
    return w.take();
  }();
  codec.decode84(two, players.fakePlayer, DirectionToFakePlayer);
  EXPECT_EQ(worldEnds, 1);
  EXPECT_EQ(codec.framePacketIds(), (std::vector<std::string>{"15"}));
}

// A leave from a player's address and port counts only when his client falls silent after it:
// anybody can send one, with any numbers, but only his client answers the pings that follow it.
// Each case sends Ann's record one datagram with leaves in it; her client answers the pings of the
// check as the case says (or not at all), each answer in a datagram of its own.
TEST_F(SessionEventsTest, ALeaveCountsOnlyWhenHerClientFallsSilentAfterIt) {
  const Bytes leave{0x15};
  const auto unreliable = [](const Bytes& payload) { return fakes::InnerPacket{.payload = payload}; };
  // One number serves as message index and as order index, so consecutive calls give packets that
  // look properly numbered.
  const auto ordered = [](std::uint32_t index, const Bytes& payload) {
    return fakes::InnerPacket{.reliability = fakes::kReliableOrdered,
                              .messageIndex = index,
                              .orderIndex = index,
                              .payload = payload};
  };
  std::vector<fakes::InnerPacket> manyGuesses;
  for (std::uint32_t i = 0; i < 40; ++i) manyGuesses.push_back(ordered(i, leave));
  const std::optional<platform::Duration> never;

  struct Case {
    const char* name;
    std::uint32_t sequence;
    std::vector<fakes::InnerPacket> inners;
    std::function<std::optional<platform::Duration>(int)> answer;  // after how long ping i is answered
    bool counts;
  };
  // Sequence numbers and reliability vary among real and forged leaves alike, so the outcome can
  // rest on the answers alone. Two early answers do not save a client that then goes silent, while
  // an answer to every second ping, 300 ms late, is enough to stay.
  const Case cases[] = {
      {"her own leave, reliable ordered, next in her numbers",
       10,
       {ordered(10, leave)},
       [&](int) { return never; },
       true},
      {"her own leave after an outage: any number",
       0x5A3C17,
       {ordered(10, leave)},
       [&](int) { return never; },
       true},
      {"her own leave, her client answering twice before it closes",
       11,
       {unreliable(leave)},
       [&](int i) { return i < 2 ? std::optional(5ms) : never; },
       true},
      {"a forged unreliable leave, the next number",
       10,
       {unreliable(leave)},
       [](int) { return std::optional(2ms); },
       false},
      {"a forged leave far away",
       0x5A3C17,
       {unreliable(leave)},
       [](int) { return std::optional(2ms); },
       false},
      {"forty forged guesses in one datagram", 9 + 500, manyGuesses, [](int) { return std::optional(2ms); },
       false},
      {"a forged leave, her answers slow and half of them lost",
       10,
       {unreliable(leave)},
       [](int i) { return i % 2 ? std::optional(300ms) : std::nullopt; },
       false},
  };
  // Each case uses a new port and a name made from it, so players who are still in the world from
  // earlier cases cannot be confused with this one or force a new name.
  std::uint16_t port = 9000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    injector.sent.clear();
    const PlayerPtr ann = joined(port, "Ann" + std::to_string(port));
    ++port;
    // The drop counts add up over the life of the codec, so each case compares the difference from
    // its own start.
    const std::uint64_t heldBefore = codec.drops().count(util::DropReason::leaveHeld);
    const std::uint64_t answersBefore = codec.drops().count(util::DropReason::leaveCheckAnswer);

    const codec::DecodedFrame out =
        codec.decode84(fakes::buildFrame(c.sequence, c.inners), ann, DirectionToServer);
    // The frame meant for the game is taken apart to look at each packet in it. With forty leaves
    // in one frame, a single one let through would be found, and the count below expects all forty
    // to be held.
    const auto game = fakes::parseFrame(out.bytes());
    ASSERT_TRUE(game);
    EXPECT_TRUE(std::none_of(game->begin(), game->end(), [&](const auto& p) { return p.payload == leave; }))
        << "the game heard a leave before it was hers";
    EXPECT_EQ(codec.drops().count(util::DropReason::leaveHeld) - heldBefore,
              static_cast<std::uint64_t>(c.inners.size()));

    // Her client, answering the check's pings as the case says.
    std::vector<std::pair<platform::TimePoint, Bytes>> answers;
    // This is a position in the list of packets sent to her, which grows as the check goes on.
    // Keeping it across rounds means that each ping is looked at once.
    std::size_t pingsSeen = 0;
    std::size_t answered = 0;
    const auto start = queue.now();
    // The loop ends when she has been removed or after five seconds on the manual clock, which
    // leaves time for a check with slow answers to finish.
    while (queue.now() - start < 5s && players.find(ann->chp) == ann) {
      queue.advance(5ms);
      const auto toHer = packetsTo(ann, Path::CS);
      for (; pingsSeen < toHer.size(); ++pingsSeen) {
        const Bytes ping = util::dataFromHexString(toHer[pingsSeen]);
        // A ping has its identifier and eight bytes that the answer must repeat. The one-byte
        // disconnect is passed over.
        if (ping.size() != 9 || ping[0] != codec::kConnectedPing) continue;
        const int i = static_cast<int>(pingsSeen);
        if (const auto after = c.answer(i))
          answers.emplace_back(
              queue.now() + *after,
              util::ByteWriter().u8(0x03).bytes(util::ByteView(ping).subspan(1)).u64be(77).take());
      }
      // Answers wait here until they are due. Erasing returns the next element, so the iterator
      // moves forward in just the branch that keeps an answer.
      for (auto it = answers.begin(); it != answers.end();) {
        if (it->first > queue.now()) {
          ++it;
          continue;
        }
        // The answer travels without a wrapper, so the packet starts right after the 7 header
        // bytes and must consist of the drop placeholder and nothing else.
        const codec::DecodedFrame toGame = codec.decode84(frame(it->second, false), ann, DirectionToServer);
        EXPECT_TRUE(std::ranges::equal(toGame.bytes().subspan(7), codec::dropPlaceholder))
            << "our pong reached the game";
        ++answered;
        it = answers.erase(it);
      }
    }
    const bool stillIn = players.find(ann->chp) == ann;
    EXPECT_EQ(stillIn, !c.counts);
    EXPECT_EQ(packetsTo(ann, Path::SS),
              c.counts ? std::vector<std::string>{"15"} : std::vector<std::string>{})
        << "the game is told of her leave by us, once it is hers";
    // Each answer that was delivered must be counted as one to the check, which shows that none
    // was mistaken for the game's own traffic.
    EXPECT_EQ(codec.drops().count(util::DropReason::leaveCheckAnswer) - answersBefore, answered);
    if (c.counts) {
      EXPECT_LE(queue.now() - start, 2s);
    } else {
      // A leave that did not count must not leave the check running, because the player goes on
      // playing.
      EXPECT_FALSE(ann->leave.running());
    }
    // Every ping came after the acknowledgement of the datagram that carried the leave.
    const auto acks = packetsTo(ann, Path::Ack);
    // The loop below would pass on an empty list, so at least one acknowledgement is required
    // first. Each is recorded as three bytes, so 0x5A3C17 is read back from 17, 3C and 5A.
    ASSERT_FALSE(acks.empty());
    for (const auto& a : acks) EXPECT_EQ(util::ByteReader(util::dataFromHexString(a)).u24le(), c.sequence);
  }
}

TEST_F(SessionEventsTest, FakePlayerAnswersConnectedPingsTwice) {
  const Bytes ping = {0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  // The same ping is written out without a wrapper. Its length of 72 bits is 9 bytes, and the
  // header is the usual 7.
  const Bytes plain = {0x84, 0, 0, 0, 0x00, 0x00, 72, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  codec.decode84(plain, players.fakePlayer, DirectionToFakePlayer);
  process(ping, players.fakePlayer, DirectionToFakePlayer);  // wrapped
  // Pings in either direction between a remote player and the game must add nothing, so the four
  // packets counted below are the two answers to each of the fake player's pings.
  const PlayerPtr ann = remote(8700);
  process(ping, ann, DirectionToServer);
  process(ping, ann, DirectionToClient);
  ASSERT_EQ(injector.sent.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(injector.sent[i].path, Path::Fake);
    EXPECT_EQ(injector.sent[i].hex, "000102030405060708");
    EXPECT_TRUE(injector.sent[i].encap);
    // The first two answers belong to the plain ping and the last two to the wrapped one. An
    // answer is wrapped when its ping was.
    EXPECT_EQ(injector.sent[i].encappedPacket, i >= 2);
  }
}

}  // namespace
}  // namespace zarn::server
