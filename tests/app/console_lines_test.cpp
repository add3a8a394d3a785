// The console lines a person reads while zarn hosts: a whole Core on the fake UDP facility and a
// manual clock, each case driving one event through the real wiring and reading the recorded
// lines. No secret of the settings may show in any of them.
#include <gtest/gtest.h>

#include <functional>

#include "app/core.h"
#include "core_fixture.h"
#include "platform/fake/fake_socket_sharing.h"
#include "platform/fake/fake_udp.h"
#include "relay/raknet_datagrams.h"
#include "server/moderation_commands.h"
#include "util/bytes.h"
#include "util/log.h"

namespace zarn::app {
namespace {

using platform::InterfaceAddress;
using platform::fake::FakeUdpSocket;
using util::Bytes;
using util::log::Level;

// The one port number plays several parts: the world table lists the world's socket on it, the
// fake game answers from it, and players join zarn on it at another address. The expected lines
// below spell 19132 out, so a change here has to be carried into their text as well.
constexpr std::uint16_t kGamePort = 19132;
// Used both as the address of eth0 in the interface list and as the source address of the
// simulated players. That is why the join address and the players' own addresses read alike in the
// expected lines, and why several players on different ports count against one address's share.
const std::string kPlayerHost = "127.0.0.9";
// Given to the rig as a setting and then searched for in the whole recorded text of the first
// test. One case also sends it in as a player's name, so the name has to be masked on its way into
// a line.
const std::string kStoredDataKey = "st0red-data-key-of-this-test";
const std::string kPageInitKey = "pag3:init;key|of|this|test";

struct ListedInterfaces final : platform::InterfaceAddresses {
  // The optional is filled even when the list is empty, so a test built on this gives Core a list
  // that could be read, not a failure to read one.
  std::optional<std::vector<InterfaceAddress>> list() const override { return addresses; }
  std::vector<InterfaceAddress> addresses;
};

// One data frame holding one packet behind the built-in entry's wrapper byte.
Bytes frame(util::ByteView packet) {
  // The length field counts bits and includes the wrapper byte 0x8E, hence size + 1. A one-byte
  // packet such as 0x15 gives (1 + 1) * 8 = 16, written as 00 10. The field has 16 bits, so a
  // packet may hold at most 8190 bytes: 8191 * 8 = 65528 still fits, one byte more wraps to 0. The
  // datagram number is a fixed 3, and the zero flags byte makes the packet unreliable, so no
  // message number follows it.
  util::ByteWriter w;
  w.u8(0x84).u24le(3).u8(0x00).u16be(static_cast<std::uint16_t>((packet.size() + 1) * 8)).u8(0x8E);
  w.bytes(packet);
  return w.take();
}

Bytes login(std::string_view name) {
  // The name goes in with a two-byte big-endian length before it and a fixed four-byte value after
  // it: "Bo" becomes 8F 00 02 42 6F 00 00 00 2E. The result is a bare packet and has to pass
  // through frame() before it is delivered as a player's datagram.
  util::ByteWriter w;
  w.u8(0x8F).u16be(static_cast<std::uint16_t>(name.size())).text(name).u32be(46);
  return w.take();
}

// A client really connecting: open connection request 1, protocol 7, padded.
Bytes openConnectionRequest1() {
  // Unlike the login this is an offline message of RakNet: it is recognised by its id and magic
  // and travels without a data frame, so callers deliver it as it is and do not wrap it with
  // frame().
  util::ByteWriter w;
  w.u8(0x05).bytes(relay::kOfflineMessageMagic).u8(7);
  w.bytes(Bytes(64, 0));
  return w.take();
}

// Builds a whole Core on fakes and gives the cases short verbs for what a page, a player or the
// port watch does. Time and posted work stand still until a case moves the queue, and the network
// is whatever a case delivers on a fake socket. The usual order is: adjust table, sharing or udp,
// call pageOpens() if the page matters, call sessionStarts(), then act on the sockets, which exist
// only once a session has opened them.
struct ConsoleRig {
  explicit ConsoleRig(nlohmann::json extra, std::vector<InterfaceAddress> addresses) {
    // The web service host is set to a plain address, so that the line about the placeholder host
    // stays out of cases that are not about it; the case that wants that line overrides the value.
    nlohmann::json values = {{"gamePort", kGamePort},
                             {"storedDataKey", kStoredDataKey},
                             {"pageInitKey", kPageInitKey},
                             {"webServiceHost", "127.0.0.1"}};
    // A case that writes {} for its settings hands over a JSON null, and update() throws on
    // anything but an object, so the type is checked first. Keys in extra replace the defaults
    // above, as webServiceHost does in one case.
    if (extra.is_object()) values.update(extra);
    settings = platform::Settings(values);
    // The interface list and the settings are filled in before Core is built, so Core meets the
    // case's values from its first call on.
    interfaces.addresses = std::move(addresses);
    core = std::make_unique<Core>(
        PlatformServices{queue, udp, http, script, device, opener, player, settings, documents, "/pages",
                         [](int) {}, table, interfaces, dnssd, signInClient, nullptr, &sharing},
        modules);
    // The configurations are loaded before any event of a case. The hosting configuration in force
    // at this point is the one that later lines name as the former one: "it was "Default (Local)""
    // in the case that saves another.
    core->protocol().getFailsafeData();
    core->protocol().loadProtocolConfig(false);
    core->hosting().loadHostingConfig();
  }
  ~ConsoleRig() {
    // Core goes first because it was given documents that live in dataDir; the directory is
    // deleted only after nothing of Core can still use it. In the table-driven tests this runs
    // while the recording sink is in place, so lines written on teardown are searched too.
    core.reset();
    // The overload with an error code is used because an exception leaving a destructor would end
    // the whole test program; a directory that cannot be removed is simply left behind.
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
  }

  void pageOpens() {
    core->backwardInit(platform::BridgeCommand{1, "backwardInit", nlohmann::json::array()});
  }
  // With the page inactive, one pass of the port watch finds the world's socket in the table and
  // starts a session. Both steps count: setActive(false) alone starts nothing, as
  // NoSessionEndWithoutASession relies on, and an empty table gives the pass no world to start on.
  void sessionStarts() {
    core->setActive(false);
    core->portCheck();
  }
  relay::Sessions& sessions() { return core->relay().sessions(); }
  // The cast holds because the rig's sockets come from its FakeUdpFactory. A running session with
  // an open players' port is required: without a session there is nothing to dereference, so call
  // this after sessionStarts() and not in the cases where the bind fails.
  std::shared_ptr<FakeUdpSocket> wifi() {
    return std::static_pointer_cast<FakeUdpSocket>(sessions().session()->wifiSocket);
  }
  // This socket stands between zarn's own fake player and the game. Delivering on it plays the
  // game's answers, and deliverError() plays what the network reports instead; the same need for a
  // running session applies as for wifi().
  std::shared_ptr<FakeUdpSocket> fakePlayer() {
    return std::static_pointer_cast<FakeUdpSocket>(sessions().session()->fakePlayerSocket);
  }
  // A WiFi player on `port` says hello and logs in as `name`.
  void joins(std::uint16_t port, std::string_view name) {
    // The ping comes first so that a record exists for this host and port; the login after it is
    // then matched to that record by the same pair. Another port is another player, even with the
    // same address and name.
    wifi()->deliver(relay::UnconnectedPing::build(1, 7), kPlayerHost, port);
    wifi()->deliver(frame(login(name)), kPlayerHost, port);
    // Work that the deliveries post to the manual queue does not run by itself, so it is drained
    // here before the case looks at records or adds the next player.
    queue.runPending();
  }

  // The order of the members matters from here on: members are built in the order they are
  // declared, and udp takes queue, script, opener and player take log, and documents takes
  // dataDir. This log holds what the page and device side receive, such as answers to commands;
  // the console lines go to the recording sink of the test instead.
  testing::Log log;
  platform::fake::ManualQueue queue;
  platform::fake::FakeUdpFactory udp{queue};
  testing::NoHttp http;
  testing::LogScriptSink script{log};
  testing::StubDevice device;
  testing::LogUrlOpener opener{log};
  testing::LogAudioPlayer player{log};
  platform::Settings settings;
  // Made before documents, which is opened on it, and removed again by the destructor, so what one
  // rig stores does not reach the next.
  std::filesystem::path dataDir = testing::CoreFixture::makeDataDir();
  platform::Documents documents{dataDir};
  server::ModuleObjects modules = server::initializeModule();
  // Lists one world socket on the game's port from the start, so a case needs no setup to have a
  // world open. Cases close the world by clearing table.table, open another by assigning a new
  // list, and change uid to make zarn a different user from the one who owns the socket.
  testing::WorldTable table{kGamePort};
  ListedInterfaces interfaces;
  platform::UnavailableDnsSd dnssd;
  platform::fake::FakeSignInClient signInClient;
  // Left as it is, the outcome is that the game's socket shares its port; a case that wants a
  // refusal sets outcome before the session starts, because the socket is asked for then.
  platform::fake::FakeSocketSharing sharing;
  // Declared last so that it is destroyed before the fakes it was given, even when the rig's
  // constructor throws after Core has been built.
  std::unique_ptr<Core> core;
};

// Loopback is in the list on purpose: it must not be offered to players. With these two entries
// eth0 is the one candidate, so it is picked without a choice being reported, and the
// unknown-interface line lists eth0 alone.
const std::vector<InterfaceAddress> kOneInterface = {{"lo", true, true, "127.0.0.1"},
                                                     {"eth0", true, false, kPlayerHost}};

// A connection on `port` through its handshake to the game's acceptance of its connection request,
// the game's answers delivered on the record's own socket; its socket, or none.
std::shared_ptr<FakeUdpSocket> acceptedConnection(ConsoleRig& r, std::uint16_t port) {
  // Host and port together make the key, so the record found below is the one that this very
  // request created. If the connection was turned away there is no record, and the caller gets a
  // null pointer.
  const auto key = players::wifiKey(kPlayerHost, port);
  r.wifi()->deliver(openConnectionRequest1(), kPlayerHost, port);
  const auto record = r.core->relay().players().find(key);
  if (!record) return nullptr;
  // The record has a socket of its own towards the game. What is delivered on it counts as the
  // game's answer to this one player, which is how a case can let the game accept or refuse him
  // and nobody else.
  auto game = std::static_pointer_cast<FakeUdpSocket>(record->serverSocket);
  // Open connection reply 1: after the magic come the server's id, a zero for no security, and the
  // packet size 1492. The client's second request below repeats that size, as an agreed one.
  const Bytes reply1 =
      util::ByteWriter().u8(0x06).bytes(relay::kOfflineMessageMagic).u64be(1).u8(0).u16be(1492).take();
  game->deliver(reply1, "127.0.0.1", kGamePort);
  // Open connection request 2: after the magic come an IPv4 address (the 4, four address bytes and
  // a port), the packet size and the client's id. It must follow reply 1, since a client sends it
  // in answer to that.
  r.wifi()->deliver(util::ByteWriter()
                        .u8(0x07)
                        .bytes(relay::kOfflineMessageMagic)
                        .u8(4)
                        .u32be(0)
                        .u16be(1)
                        .u16be(1492)
                        .u64be(9)
                        .take(),
                    kPlayerHost, port);
  // Open connection reply 2 is the game's consent to the connection. Data frames come after it, so
  // the acceptance below has to stay behind this line.
  game->deliver(util::ByteWriter().u8(0x08).bytes(relay::kOfflineMessageMagic).take(), "127.0.0.1",
                kGamePort);
  // A data frame with datagram number 0. The flags 0x40 have 2 in their top three bits, which
  // means reliable, so a three-byte message number follows the length; the length 00 08 is 8 bits,
  // one byte, and that byte is 0x10, the acceptance of the connection request. There is no wrapper
  // byte here because the message is RakNet's own and not a game packet. The cases that keep such
  // a connection alive acknowledge datagram 0.
  game->deliver(Bytes{0x84, 0, 0, 0, 0x40, 0x00, 0x08, 0, 0, 0, 0x10}, "127.0.0.1", kGamePort);
  r.queue.runPending();
  return game;
}

// Runs a moderation command as typed by `commander` in the rig's session.
void typed(ConsoleRig& r, std::string_view commander, std::vector<std::string> words,
           void (*command)(server::CommandContext&, const server::CommandCall&)) {
  // The commander is looked up by name, so he must have been put in the world with inWorld()
  // first; a player who merely logged in is not enough.
  const players::PlayerPtr by = r.core->relay().players().getPlayerByNAME(commander);
  // A failed ASSERT in a helper leaves the helper alone: the test goes on, now marked as failed,
  // and the command is not run with an empty commander.
  ASSERT_TRUE(by);
  // The count passed is that of the arguments without the command word: ".kick Bo you griefed" is
  // four words and gives 3. An empty list would wrap around below zero, so words must hold at
  // least the command.
  command(r.core->chatRules().context(), server::CommandCall{by, words, words.size() - 1, false, "[Mod]"});
}

// A player who joined on `port` is in the world: commands find him by name.
void inWorld(ConsoleRig& r, std::uint16_t port) {
  players::PlayerRegistry& players = r.core->relay().players();
  // The record is used without a check, so joins() must have run for this port and the player must
  // not have been refused.
  const players::PlayerPtr record = players.find(players::wifiKey(kPlayerHost, port));
  // The port keeps the numbers apart: 40000 becomes 41000 and 40001 becomes 41001.
  record->eid = 1000 + port;  // an entity of its own, not the owner's
  players.setGotInfo(record, true);
}

// The rig's session with Alex (port 40000) and Bo (40001) in the world.
void alexAndBoIn(ConsoleRig& r) {
  r.sessionStarts();
  r.joins(40000, "Alex");
  r.joins(40001, "Bo");
  inWorld(r, 40000);
  inWorld(r, 40001);
}

// The page saves its configurations: one, active, named `name`.
void pageSavesHosting(ConsoleRig& r, const nlohmann::json& config) {
  // The configurations travel as text: the command's one argument is a string that holds a JSON
  // array. The field "selected" of the first configuration is the index of the active one, so 0
  // makes the single configuration active; a later test uses 1 to choose the second of two.
  r.core->handleCommand(platform::BridgeCommand{
      7, "saveHostingConfig", nlohmann::json::array({nlohmann::json::array({config}).dump()})});
}

// Four players in the world, all from kPlayerHost: that address's whole share.
void fourPlayersFromOneAddress(ConsoleRig& r) {
  r.sessionStarts();
  // The players are put in the world, not just logged in, because that decides who gives way. A
  // newcomer takes the place of an older connection that has not got beyond its handshake, but is
  // itself turned away when the four places belong to players in the world. Ports 40000 to 40003
  // are used, so 40004 is the first one past the share.
  for (std::uint16_t port = 40000; port < 40004; ++port) {
    r.joins(port, "P" + std::to_string(port));
    inWorld(r, port);
  }
}

// The game's world holds the players' port on every address, and another user's socket is not
// ours to share: the session starts with players passing zarn by.
void refusedShare(ConsoleRig& r) {
  // Both the refusal and the failing bind are set up before the session starts, because that is
  // when zarn tries the port and then asks for the game's socket. The empty error and holder leave
  // the user as the only reason given.
  r.sharing.outcome = {platform::SharingRefusal::anotherUser, {}, {}};
  // Fails a plain bind of the port, as a system does while the game holds it without address
  // reuse. With the bind failing, sharing the game's socket is the one way to open the port, so
  // the outcome above decides how it ends.
  r.udp.failPlainBind(kGamePort, std::make_error_code(std::errc::address_in_use));
  r.pageOpens();
  r.sessionStarts();
}

// Runs each case on a rig of its own, looks for the first record that contains the expected text,
// checks that record's level, and then searches everything recorded for the two secrets. A new
// console line is covered by adding an entry to the table.
TEST(ConsoleLines, EachEventGivesItsLineAndNoSecretShows) {
  struct Case {
    const char* name;
    // Laid over the rig's defaults; empty for a case that is content with them.
    nlohmann::json settings;
    std::vector<InterfaceAddress> interfaces;
    std::function<void(ConsoleRig&)> events;
    // Level of the first record whose text contains the expected piece, so the piece must be
    // distinctive enough not to occur earlier in another line.
    Level level;
    // A part of the line is enough, which lets two cases check different parts of what the same
    // event writes.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"waiting for the world",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         // Without an entry in the table the watch finds no world socket on the port, which is
         // what "waiting" means; the rig starts with one, so it has to be removed before the pass.
         r.table.table->clear();
         r.pageOpens();
         r.core->portCheck();
       },
       Level::info,
       "waiting for the world on 127.0.0.1:19132: open a world in the game; hosting starts as soon as it is "
       "there"},
      {"another user's world at the start",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         // Changing the user zarn runs as is enough to make the default entry a stranger's: the
         // line then names 1000 as the awaited user and 0 as the owner found.
         r.table.uid = 1000;  // the world's socket is root's
         r.pageOpens();
         r.core->portCheck();
       },
       Level::info,
       "waiting for a world of user 1000 on 127.0.0.1:19132: the one open there is another user's (uid 0), "
       "which zarn does not host"},
      {"the one address is picked",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.pageOpens();
         r.sessionStarts();
       },
       Level::info,
       "session started: players on the network join at 127.0.0.9:19132"},
      {"two interfaces: the pick is told",
       {},
       {{"eth0", true, false, kPlayerHost}, {"wlan0", true, false, "127.0.0.10"}},
       [](ConsoleRig& r) { r.pageOpens(); },
       Level::info,
       "picked 127.0.0.9 (eth0) for players on the network; also here: 127.0.0.10 (wlan0). Set "
       "wifiInterface"},
      {"unknown interface",
       {{"wifiInterface", "wlan9"}},
       kOneInterface,
       [](ConsoleRig& r) {
         r.pageOpens();
         r.sessionStarts();
       },
       Level::error,
       "no network interface matches the wifiInterface setting \"wlan9\" (interfaces here: eth0). Set "
       "wifiInterface to one of them, or remove it"},
      {"address not of this machine",
       {{"wifiAddress", "10.9.8.7"}},
       kOneInterface,
       [](ConsoleRig& r) { r.pageOpens(); },
       Level::error,
       "the wifiAddress setting 10.9.8.7 is not an address of this machine (its addresses: 127.0.0.9 "
       "(eth0))"},
      {"busy players' port",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         // Arranged before the session starts, since the players' port is bound then. The session
         // still begins without that socket, so wifi() must not be called in a case like this.
         r.udp.failBind(19132, std::make_error_code(std::errc::address_in_use));
         r.sessionStarts();
       },
       Level::error,
       "players on the network cannot join: cannot listen on 127.0.0.9:19132: Address already in use"},
      {"the game does not answer yet",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         // A timeout means that the game may still be loading, so zarn reports it at info level
         // and tries again. The next case delivers a refused connection at the same point, and
         // that ends the session with an error.
         r.fakePlayer()->deliverError(platform::UdpErrc::receiveTimeout);
         r.queue.runPending();
       },
       Level::info,
       "the game at 127.0.0.1:19132 has not answered the fake player's login yet; retrying"},
      {"no game on the port",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         // A refusal says that nothing listens on the port, which waiting does not change; hence
         // the error and the end of the session, where the timeout above gives a retry.
         r.fakePlayer()->deliverError(std::make_error_code(std::errc::connection_refused));
         r.queue.runPending();
       },
       Level::error,
       "no game answers on 127.0.0.1:19132 (Connection refused): the session ends"},
      {"a player joins",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.joins(40000, "Alex");
       },
       Level::info,
       "Alex joined (127.0.0.9:40000 over the network)"},
      {"a name taken",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.joins(40000, "Alex");
         // The first Alex has to be in the world before the second arrives, as that is what makes
         // the name taken. The newcomer is not refused but renamed, and his line tells the new
         // name together with the one he asked for.
         players::PlayerRegistry& players = r.core->relay().players();
         players.setGotInfo(players.find(players::wifiKey(kPlayerHost, 40000)), true);  // in the world
         r.joins(40001, "Alex");
       },
       Level::info,
       "Alex2 joined (127.0.0.9:40001 over the network), as the name Alex is taken"},
      {"a player leaves",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.joins(40000, "Alex");
         // 0x15 is RakNet's notice of disconnection. It goes through frame() like any packet, and
         // the line is looked for only after the wait that follows.
         r.wifi()->deliver(frame(Bytes{0x15}), kPlayerHost, 40000);
         r.queue.advance(std::chrono::seconds(2));  // his client, asked, says nothing more
       },
       Level::info,
       "Alex left (127.0.0.9:40000 over the network)"},
      {"refused: banned",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         // The login built by this file carries nothing like the entry's key, so the name alone
         // makes the match, and without regard to case: "Alex" is refused because of "alex". The
         // line gives the stored spelling, as that is what .unban takes.
         r.core->banList().entries().set("0011223344556677", "alex");
         r.sessionStarts();
         r.joins(40000, "Alex");
       },
       Level::info,
       "refused Alex (127.0.0.9:40000 over the network): banned as alex; type .unban alex"},
      {"refused: player limit",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         // With a limit of 1 the first guest is already refused, so one place counts as used
         // before anybody joins over the network.
         r.core->sessionEvents().values().owner.playerJoinLimit = 1;
         r.joins(40000, "Alex");
       },
       Level::info,
       "refused Alex (127.0.0.9:40000 over the network): the player limit of 1 is reached"},
      {"refused by the game: an older game",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.joins(40000, "Alex");
         // The status is delivered on the record's own socket to the game, which ties the refusal
         // to Alex. The same bytes on the fake player's socket mean that zarn's own login was
         // refused, and give another line at warn level in a later case.
         const auto alex = r.core->relay().players().find(players::wifiKey(kPlayerHost, 40000));
         util::ByteWriter status;
         status.u8(0x90).u32be(1);  // PLAY_STATUS: the client is outdated
         std::static_pointer_cast<FakeUdpSocket>(alex->serverSocket)
             ->deliver(frame(status.take()), "127.0.0.1", kGamePort);
       },
       Level::info,
       "the game refused Alex (127.0.0.9:40000 over the network): the player's game is older"},
      {"a secret as a name is masked",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         // The masking has to work on text that comes from the network too, not just on settings
         // zarn prints itself. The search for secrets after the case would find the key if the
         // name were written out.
         r.joins(40000, kStoredDataKey);
       },
       Level::info,
       "[hidden] joined (127.0.0.9:40000 over the network)"},
      {"session end",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.core->setActive(true);
       },
       Level::info,
       "session ended"},
      {"the world closes: its reason and the players dropped",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         // Bo joins before Alex while the line reads "Alex, Bo", so the list of dropped players
         // must not simply follow the order of joining.
         r.joins(40001, "Bo");
         r.joins(40000, "Alex");
         r.table.table->clear();
         r.core->portCheck();
       },
       Level::info,
       "session ended: the world closed in the game; dropped Alex, Bo. The next session starts when a world "
       "is open in the game"},
      {"no game: the end says so",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.fakePlayer()->deliverError(std::make_error_code(std::errc::connection_refused));
         r.queue.runPending();
       },
       Level::info,
       "session ended: no game answers on the game's port; no player was in"},
      {"a friend's way in",
       {},
       kOneInterface,
       [](ConsoleRig& r) { r.sessionStarts(); },
       Level::info,
       "Their game lists the world among its local worlds; where it does not, they add the server 127.0.0.9 "
       "port 19132 by hand"},
      {"the fake player still out after 10 s, the game silent beside its world's socket",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         // The holder's text comes back word for word inside the warning, which shows that the
         // line is built from the table and not from the session alone.
         r.table.holder = "mcpe (pid 812)";
         r.sessionStarts();
         r.queue.advanceSeconds(10.0);
       },
       Level::warn,
       "the fake player is not in the world after 10 s (login step 0): the game at 127.0.0.1:19132 has not "
       "answered it at all, though the world's socket is there (held by mcpe (pid 812)): the game may be "
       "hung or busy"},
      {"the game stopped answering: the next session waits for its answer",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.joins(40000, "Alex");
         r.sessions().worldEnd(relay::SessionEndReason::gameStoppedAnswering);  // as the dispatcher does
       },
       Level::info,
       "session ended: the game stopped answering; dropped Alex. The next session starts once the game "
       "answers again"},
      {"the fake player still out after 10 s, with the game's last answer",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         // The answer comes 4 s after the start and the warning is due at 10 s, so the line must
         // say 10 - 4 = 6 s ago. Moving either step changes the number in the expected text.
         r.queue.advanceSeconds(4.0);
         // 0x19 is RakNet's answer for an incompatible protocol, followed by the version 7. It
         // tells the host that something answers on the port, even though the login makes no
         // progress.
         r.fakePlayer()->deliver(Bytes{0x19, 0x07}, "127.0.0.1", kGamePort);
         r.queue.advanceSeconds(6.0);
       },
       Level::warn,
       "the game last answered with an incompatible protocol answer, 6 s ago"},
      {"the game refuses the fake player as outdated",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         util::ByteWriter status;
         // The same status that tells an ordinary player his game is older means, for the fake
         // player, that the login version zarn tried is too old. It is a warning and not an end,
         // as the next version is tried.
         status.u8(0x90).u32be(1);
         r.fakePlayer()->deliver(frame(status.take()), "127.0.0.1", kGamePort);
       },
       Level::warn,
       "the game refused the fake player: the game is newer than this game version's login; trying the next "
       "game version"},
      {"a server joined by its address",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.pageOpens();
         r.core->handleCommand(
             platform::BridgeCommand{2, "joinPM", nlohmann::json::array({"127.0.0.5", "19133"})});
       },
       Level::info,
       "joining the server at 127.0.0.5:19133 by its address: the game lists it among its local worlds once "
       "it answers; hosting of your world pauses until you Leave"},
      {"a join by address ends the session: hosting resumes on Leave",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.joins(40000, "Alex");
         // Joining another server while hosting has to end the running session; the pass of the
         // port watch after it belongs to the event, and the end is expected to be told by then,
         // with the join as its reason.
         r.core->handleCommand(
             platform::BridgeCommand{2, "joinPM", nlohmann::json::array({"127.0.0.5", "19133"})});
         r.core->portCheck();
       },
       Level::info,
       "session ended: the game joined a server by its address (hosting resumes on Leave); dropped Alex"},
      {"a server joined by its address answers",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.core->handleCommand(
             platform::BridgeCommand{2, "joinPM", nlohmann::json::array({"127.0.0.5", "19133"})});
         // The socket is found by where it is connected. at(0) throws when the join opened none,
         // which fails the test with a message instead of reading past an empty list.
         const auto server = r.udp.connectedTo("127.0.0.5", 19133).at(0);
         // 35 bytes is the length of an unconnected pong with an empty name: id 1, time 8, server
         // id 8, magic 16 and name length 2. Apart from the id the bytes stay zero, and that is
         // enough to count as an answer here.
         util::Bytes pong(35, 0);
         pong[0] = relay::kIdUnconnectedPong;
         server->deliver(pong, "127.0.0.5", 19133);
       },
       Level::info,
       "the server at 127.0.0.5:19133 answered: the game lists it among its local worlds; join it there"},
      {"leaving a server joined by its address",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.core->handleCommand(
             platform::BridgeCommand{2, "joinPM", nlohmann::json::array({"127.0.0.5", "19133"})});
         // Leaving comes after a join in the same case because the line names the server that is
         // left, and resumed hosting is told only as the end of such a pause.
         r.core->handleCommand(platform::BridgeCommand{3, "closePM", nlohmann::json::array()});
       },
       Level::info,
       "left the server at 127.0.0.5:19133: hosting of your world resumes"},
      {"a server joined by its address: joining, then silence",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.pageOpens();
         r.core->handleCommand(
             platform::BridgeCommand{2, "joinPM", nlohmann::json::array({"127.0.0.5", "19133"})});
         // Ten passes without an answer stand for the 10 s of the line. The clock is not moved, so
         // the silence is measured in passes of the watch and not read from the time.
         for (int i = 0; i < 10; ++i) r.core->portCheck();
       },
       Level::warn,
       "the server at 127.0.0.5:19133 has not answered in 10 s: it may be offline, or its address or port is "
       "wrong"},
      {"sign-in not configured",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.core->initializeNativeCore();
         // This error code is kept apart from a failed sign-in: the text says what to set, and the
         // second test checks that no failure at the provider is claimed for the same code.
         r.signInClient.finish(platform::SignInError{platform::sign_in_codes::kNotConfigured,
                                                     "set tokenEndpoint (https) in the settings"});
       },
       Level::warn,
       "sign-in is not configured: set tokenEndpoint (https) in the settings"},
      {"the session's start says the fake player is not in yet",
       {},
       kOneInterface,
       [](ConsoleRig& r) { r.sessionStarts(); },
       Level::info,
       "join at 127.0.0.9:19132 once the fake player is in the world (the game's world is there; logging "
       "in…)"},
      {"a kick: who, by whom, why",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         alexAndBoIn(r);
         // The words after the name are put together again as the reason, so "you" and "griefed"
         // come out as "you griefed".
         typed(r, "Alex", {".kick", "Bo", "you", "griefed"}, server::kickPlayer);
       },
       Level::info,
       "Bo (127.0.0.9:40001 over the network) was kicked by Alex, reason: you griefed"},
      {"a ban: who, by whom, why and how to lift it",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         alexAndBoIn(r);
         // Without further words the reason reads "none". The hint gives the name in lower case,
         // the form in which the ban is stored, so that it can be typed as shown.
         typed(r, "Alex", {".ban", "Bo"}, server::banPlayer);
       },
       Level::info,
       "Bo (127.0.0.9:40001 over the network) was banned by Alex, reason: none; \".unban bo\" lifts it"},
      {"an unban: who, by whom",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         // The entry is stored directly, so Bo need not be in the session to be unbanned. The
         // command gets "Bo" and the line answers with the stored "bo", which shows that the
         // lookup ignores case.
         r.core->banList().entries().set("0011223344556677", "bo");
         r.sessionStarts();
         r.joins(40000, "Alex");
         inWorld(r, 40000);
         typed(r, "Alex", {".unban", "Bo"}, server::unbanPlayer);
       },
       Level::info,
       "bo was unbanned by Alex"},
      {"a player who falls silent",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         // The request makes this a real connection and not just a login from nowhere; together
         // with the game's reply below it brings the record to the stage where silence counts as a
         // time-out.
         r.wifi()->deliver(openConnectionRequest1(), kPlayerHost, 40000);
         r.joins(40000, "Alex");
         // The game takes his connection (open connection reply 2), then he falls silent.
         const auto alex = r.core->relay().players().find(players::wifiKey(kPlayerHost, 40000));
         std::static_pointer_cast<FakeUdpSocket>(alex->serverSocket)
             ->deliver(Bytes{0x08}, "127.0.0.1", kGamePort);
         // Well past the 10 s that the line names, so the limit has certainly run out and the
         // record is gone by the time the lines are read.
         r.queue.advanceSeconds(31.0);
       },
       Level::info,
       "Alex left (127.0.0.9:40000 over the network): timed out after 10 s without a word"},
      {"a connection whose handshake does not finish",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         // Nothing follows the first request, and neither the game nor the client goes on, so
         // after 5 s the handshake counts as unfinished.
         r.wifi()->deliver(openConnectionRequest1(), kPlayerHost, 40010);
         r.queue.advanceSeconds(5.0);
       },
       Level::info,
       "a connection from 127.0.0.9:40010 over the network was let go: its handshake did not finish within "
       "5 s (more from 127.0.0.9 are told at most once a minute)"},
      {"a connection the game refused",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.wifi()->deliver(openConnectionRequest1(), kPlayerHost, 40011);
         // The game's refusal arrives on the record's own socket before the 5 s are over. The
         // connection is still let go when the limit comes, but the line must give the refusal as
         // the reason instead of an unfinished handshake.
         const auto record = r.core->relay().players().find(players::wifiKey(kPlayerHost, 40011));
         std::static_pointer_cast<FakeUdpSocket>(record->serverSocket)
             ->deliver(util::ByteWriter().u8(0x19).u8(7).bytes(relay::kOfflineMessageMagic).u64be(1).take(),
                       "127.0.0.1", kGamePort);
         r.queue.advanceSeconds(5.0);
       },
       Level::info,
       "a connection from 127.0.0.9:40011 over the network was let go: the game refused its connection"},
      {"a connection that never logs in",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         // The handshake is complete here, so neither the 5 s limit for handshakes nor a refusal
         // applies; what remains is the 10 s for getting into the world.
         acceptedConnection(r, 40012);
         r.queue.advanceSeconds(5.0);  // it acknowledges what the game sends, as a RakNet peer does
         // An acknowledgement: 0xC0, one record (00 01), a single number (01), datagram 0. Sent
         // half way through the 10 s, it keeps the connection from counting as silent, so the
         // limit for entering the world is what closes it.
         r.wifi()->deliver(Bytes{0xC0, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}, kPlayerHost, 40012);
         r.queue.advanceSeconds(5.0);
       },
       Level::info,
       "a connection from 127.0.0.9:40012 over the network was closed at the game: it was not in the world "
       "10 s after the game accepted its connection"},
      {"a player whose start in the world comes late",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         acceptedConnection(r, 40013);
         // The one difference from the case before is the login, and with it the line starts with
         // the player's name instead of "a connection from". Logging in alone does not count as
         // being in the world.
         r.wifi()->deliver(frame(login("Slow")), kPlayerHost, 40013);
         r.queue.advanceSeconds(5.0);
         r.wifi()->deliver(Bytes{0xC0, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}, kPlayerHost, 40013);
         r.queue.advanceSeconds(5.0);
       },
       Level::info,
       "Slow (127.0.0.9:40013 over the network) was closed at the game: it was not in the world 10 s after "
       "the "
       "game accepted its connection"},
      {"a connection past its address's share",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         // Five connections for four places, with none of them past its first request. The oldest,
         // 40020, gives way to 40024, and the line names the one that was let go and not the
         // newcomer.
         for (std::uint16_t port = 40020; port < 40025; ++port)
           r.wifi()->deliver(openConnectionRequest1(), kPlayerHost, port);
       },
       Level::info,
       "a connection from 127.0.0.9:40020 over the network was let go: its address had its share of places "
       "(maxRecordsPerSource), and a newcomer from there has its place"},
      {"another active hosting configuration",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.pageOpens();
         // Switches left out of the configuration count as off, which is why the line says
         // peer-to-peer off and 0 items prevented, though the former configuration had both.
         pageSavesHosting(
             r,
             {{"name", "Creative"}, {"selected", 0}, {"localWiFi_on", true}, {"adventureMode_place_on", 1}});
       },
       Level::info,
       "the active hosting configuration is now \"Creative\" (on the network on, peer-to-peer off, over the "
       "Internet off; players may not place blocks; 0 items prevented); it was \"Default (Local)\" (on the "
       "network on, peer-to-peer on, over the Internet off; 14 items prevented)"},
      {"the active configuration's rules change",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.pageOpens();
         // The first save is there to be the former configuration of the second. Name and switches
         // stay the same, so a change of the rules alone must be enough to bring the line.
         pageSavesHosting(r, {{"name", "Creative"}, {"selected", 0}, {"localWiFi_on", true}});
         pageSavesHosting(
             r,
             {{"name", "Creative"}, {"selected", 0}, {"localWiFi_on", true}, {"adventureMode_break_on", 1}});
       },
       Level::info,
       "the active hosting configuration is now \"Creative\" (on the network on, peer-to-peer off, over the "
       "Internet off; players may not break blocks; 0 items prevented); it was \"Creative\" (on the network "
       "on, peer-to-peer off, over the Internet off; 0 items prevented)"},
      {"no web service set up",
       {{"webServiceHost", "zarn.example.net"}},
       kOneInterface,
       [](ConsoleRig& r) { r.pageOpens(); },
       Level::info,
       "no web service is set up (webServiceHost is the placeholder zarn.example.net): the game "
       "configuration "
       "in use stays (built in, or the last one fetched)"},
      {"a connection past its address's share",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         fourPlayersFromOneAddress(r);
         // The fifth connection from the address. The other four are in the world and keep their
         // places, so the newcomer is turned away, where the earlier case of the same name lets an
         // unfinished connection go.
         r.wifi()->deliver(relay::UnconnectedPing::build(1, 7), kPlayerHost, 40004);
         r.queue.runPending();
       },
       Level::info,
       "turned away a new connection from 127.0.0.9 (WIFI:127.0.0.9:40004): it has 4 players through zarn "
       "already, its share (maxRecordsPerSource); more from it are turned away without a line for a minute"},
      {"the network switched off: the session's start says so, and what is open",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         // Saved before the session starts, so the start itself has to tell that the network is
         // closed. "localBT_on" is the switch that the lines call peer-to-peer, here the one way
         // left open.
         pageSavesHosting(
             r, {{"name", "Nearby"}, {"selected", 0}, {"localWiFi_on", false}, {"localBT_on", true}});
         r.sessionStarts();
       },
       Level::info,
       "session started (the game's world is there; logging in…): players on the network are turned away by "
       "the host's configuration (\"on the network\" is off in the active hosting configuration); the way in "
       "that is open once the fake player is in the world: peer-to-peer"},
      {"the network switched off during a session",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         r.sessionStarts();
         // The same switch turned off while a session runs: players already know the address, so
         // the change is told at once and not at the next start.
         pageSavesHosting(r, {{"name", "Closed"}, {"selected", 0}, {"localWiFi_on", false}});
       },
       Level::info,
       "from now on, players on the network are turned away by the host's configuration (\"on the network\" "
       "is off in the active hosting configuration); no other way in is open"},
      {"the network switched on again during a session",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         // Off before the start and on afterwards, because "on again" is told as a change during a
         // session; starting with the network on would give the plain line of a session's start.
         pageSavesHosting(r, {{"name", "Closed"}, {"selected", 0}, {"localWiFi_on", false}});
         r.sessionStarts();
         pageSavesHosting(r, {{"name", "Open"}, {"selected", 0}, {"localWiFi_on", true}});
       },
       Level::info,
       "\"on the network\" is on again in the active hosting configuration: players on the network can join "
       "at 127.0.0.9:19132 once the fake player is in the world"},
      {"a refused share the next look confirms",
       {},
       kOneInterface,
       [](ConsoleRig& r) {
         refusedShare(r);
         // The refusal at the start is not reported by itself. One more pass that still finds the
         // world's socket brings the error, so that a world which is just closing causes no alarm.
         r.core->portCheck();
       },
       Level::error,
       "players on the network reach the game directly, past the host's rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::log::RecordingSink recorder;
    // Debug is the lowest level asked for, so the search for secrets covers the quiet lines too
    // and not just those a person normally sees.
    util::log::ScopedSink scoped(recorder.sink(), Level::debug);
    {
      // The rig lives in an inner block and the sink outside it, so lines written while Core shuts
      // down are recorded before the checks run.
      ConsoleRig rig(c.settings, c.interfaces);
      c.events(rig);
    }
    const auto records = recorder.records();
    const auto found = std::find_if(records.begin(), records.end(), [&](const util::log::Record& r) {
      return r.text.find(c.expected) != std::string::npos;
    });
    // Without a match there is no record whose level could be checked, so the test stops here and
    // prints what was written; the cases after this one do not run then.
    ASSERT_NE(found, records.end()) << "lines:\n" << recorder.allText();
    EXPECT_EQ(found->level, c.level);
    const std::string all = recorder.allText();
    for (const std::string& secret : {kStoredDataKey, kPageInitKey})
      EXPECT_EQ(all.find(secret), std::string::npos) << all;
  }
}

// Lines that must not show for an event: each would claim what did not happen.
TEST(ConsoleLines, NoLineClaimsWhatDidNotHappen) {
  struct Case {
    const char* name;
    std::function<void(ConsoleRig&)> events;
    // Fragments, not whole lines. When a message is reworded, its fragment here must follow,
    // because a text that no message uses any more would be absent in any event.
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"a record that never logged in leaves",
       [](ConsoleRig& r) {
         r.sessionStarts();
         // A ping makes a record but gives it no name, so when it goes there is no player who
         // could be said to have left.
         r.wifi()->deliver(relay::UnconnectedPing::build(1, 7), kPlayerHost, 40002);
         r.wifi()->deliver(frame(Bytes{0x15}), kPlayerHost, 40002);
         r.queue.advance(std::chrono::seconds(2));
       },
       {" left ("}},
      {"the game refuses the fake player before any relay hosting",
       [](ConsoleRig& r) {
         r.sessionStarts();
         util::ByteWriter status;
         status.u8(0x90).u32be(1);
         r.fakePlayer()->deliver(frame(status.take()), "127.0.0.1", kGamePort);
       },
       {"hosting through the relay server ended", "listing is taken down"}},
      {"joining a server by its address that has not answered",
       [](ConsoleRig& r) {
         r.pageOpens();
         r.core->handleCommand(
             platform::BridgeCommand{2, "joinPM", nlohmann::json::array({"127.0.0.5", "19133"})});
       },
       {"answered:", "the listed server"}},
      {"a join by address ends the session: no world is awaited",
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.core->handleCommand(
             platform::BridgeCommand{2, "joinPM", nlohmann::json::array({"127.0.0.5", "19133"})});
         r.core->portCheck();
       },
       {"The next session starts when a world is open", "joined another world"}},
      {"a game silent beside its world's socket",
       [](ConsoleRig& r) {
         // The world's socket stays in the table the whole time, so advice to open a world would
         // send the host the wrong way; it is the game that does not answer.
         r.sessionStarts();
         r.queue.advanceSeconds(10.0);
         r.sessions().worldEnd(relay::SessionEndReason::gameStoppedAnswering);
       },
       {"Is a world open in the game", "The next session starts when a world is open"}},
      {"a busy players' port",
       [](ConsoleRig& r) {
         r.udp.failBind(19132, std::make_error_code(std::errc::address_in_use));
         r.sessionStarts();
       },
       {"hosting is open", "join at"}},
      {"sign-in not configured",
       [](ConsoleRig& r) {
         r.core->initializeNativeCore();
         r.signInClient.finish(platform::SignInError{platform::sign_in_codes::kNotConfigured, "x"});
       },
       {"failed at the provider", "code -3"}},
      {"the network switched off: no line says where players join",
       [](ConsoleRig& r) {
         pageSavesHosting(r, {{"name", "Closed"}, {"selected", 0}, {"localWiFi_on", false}});
         r.sessionStarts();
       },
       {"join at", "can join", "lists the world"}},
      {"another switch changed during a session: the network's is not told",
       [](ConsoleRig& r) {
         r.sessionStarts();
         // "localWiFi_on" keeps the value it had, and something else changes. The line on the
         // network must follow its own switch and not the mere fact that a configuration was
         // saved.
         pageSavesHosting(r, {{"name", "No blocks"},
                              {"selected", 0},
                              {"localWiFi_on", true},
                              {"localBT_on", true},
                              {"adventureMode_break_on", 1}});
       },
       {"on the network\" is on again", "from now on"}},
      {"the network switched off with no session: nothing of the session is told",
       [](ConsoleRig& r) {
         pageSavesHosting(r, {{"name", "Closed"}, {"selected", 0}, {"localWiFi_on", false}});
       },
       {"from now on", "turned away"}},
      {"a world open at the start: it is not asked for",
       [](ConsoleRig& r) {
         r.pageOpens();
         r.core->portCheck();
         r.queue.advanceSeconds(5.0);
       },
       {"open a world", "waiting for"}},
      {"another user's world at the start: no world of the user's can open there",
       [](ConsoleRig& r) {
         r.table.uid = 1000;
         r.pageOpens();
         r.core->portCheck();
       },
       {"open a world", "session started"}},
      {"a session whose fake player is not in yet",
       [](ConsoleRig& r) { r.sessionStarts(); },
       {"the fake player logged into the world", "players on the network can join"}},
      {"a kicked player's record goes later: no time-out is told of him",
       [](ConsoleRig& r) {
         alexAndBoIn(r);
         typed(r, "Alex", {".kick", "Bo"}, server::kickPlayer);
         // The kicked player's record outlives the kick, and this runs past the limit for silence.
         // The kick was told already, so a time-out would tell a second and false reason for the
         // same departure.
         r.queue.advanceSeconds(31.0);
       },
       {"Bo left (127.0.0.9:40001 over the network): timed out"}},
      {"a kicked player is not among those a session's end dropped",
       [](ConsoleRig& r) {
         alexAndBoIn(r);
         // The world closes right after the kick, with no time in between for the record to go, so
         // the list of dropped players has to leave out the kicked one on its own.
         typed(r, "Alex", {".kick", "Bo"}, server::kickPlayer);
         r.table.table->clear();
         r.core->portCheck();
       },
       {"dropped Alex, Bo", "dropped Bo"}},
      {"a kick or ban that found nobody",
       [](ConsoleRig& r) {
         alexAndBoIn(r);
         // Alex is in the world, so the commands do run; it is their target that does not exist.
         // The third one names a player who has no entry in the ban list.
         typed(r, "Alex", {".kick", "Cy"}, server::kickPlayer);
         typed(r, "Alex", {".ban", "Cy"}, server::banPlayer);
         typed(r, "Alex", {".unban", "cy"}, server::unbanPlayer);
       },
       {"was kicked by", "was banned by", "was unbanned by"}},
      {"a record that never logged in falls silent",
       [](ConsoleRig& r) {
         r.sessionStarts();
         r.wifi()->deliver(relay::UnconnectedPing::build(1, 7), kPlayerHost, 40002);
         r.queue.advanceSeconds(31.0);
       },
       {"timed out"}},
      {"the same configuration saved again",
       [](ConsoleRig& r) {
         r.pageOpens();
         // These are the configurations in force already, so the comparison must go by content: a
         // save without a difference is no news.
         r.core->handleCommand(platform::BridgeCommand{
             7, "saveHostingConfig", nlohmann::json::array({config::defaultHostingConfigs().dump()})});
       },
       {"the active hosting configuration is now"}},
      {"a refused share whose world closes before the next look",
       [](ConsoleRig& r) {
         // The world is gone before the pass that would confirm the refusal, so nothing is left
         // that players could reach past zarn.
         refusedShare(r);
         r.table.table->clear();
         r.core->portCheck();
       },
       {"reach the game directly", "another user"}},
      {"a refused share not yet looked at again",
       [](ConsoleRig& r) { refusedShare(r); },
       {"reach the game directly", "cannot join"}},
      {"no web service set up",
       [](ConsoleRig& r) {
         // Rigs in this test get no extra settings, so the placeholder is set on the finished rig;
         // it has to happen before the page opens, which is when the web service is looked at.
         r.settings.set("webServiceHost", "zarn.example.net");
         r.pageOpens();
       },
       {"could not be fetched from the web service", "Could not resolve host"}},
      {"a connection within its address's share",
       [](ConsoleRig& r) {
         r.sessionStarts();
         // Two players from one address stay below the share of four, so the limit must not show.
         r.joins(40000, "Alex");
         r.joins(40001, "Bo");
       },
       {"turned away"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::log::RecordingSink recorder;
    util::log::ScopedSink scoped(recorder.sink(), Level::debug);
    {
      ConsoleRig rig({}, kOneInterface);
      c.events(rig);
    }
    const std::string all = recorder.allText();
    for (const std::string& text : c.absent)
      EXPECT_EQ(all.find(text), std::string::npos) << text << "\n" << all;
  }
}

// Declared ahead because the next test asks for the status before the function's definition.
nlohmann::json pageStatus(ConsoleRig& r);

// A game that stopped answering keeps its world's socket: no session start is told (and the page
// says the game does not answer) until the game answers the port watch's ping there, and then the
// next pass starts one.
TEST(ConsoleLines, NoSessionStartsOnAGameThatStoppedAnsweringUntilItAnswers) {
  util::log::RecordingSink recorder;
  util::log::ScopedSink scoped(recorder.sink(), Level::debug);
  ConsoleRig rig({}, kOneInterface);
  rig.sessionStarts();
  rig.sessions().worldEnd(relay::SessionEndReason::gameStoppedAnswering);  // as the dispatcher does
  // Counts the starts told so far, so a test can check that none was added. It reads the records
  // anew on each call.
  const auto startsTold = [&] {
    const auto records = recorder.records();
    return std::count_if(records.begin(), records.end(),
                         [](const auto& r) { return r.text.starts_with("session started"); });
  };
  // The world's socket is in the table through these passes, which would normally start a session
  // at the first one. The count must stay at 1, the session that was ended above.
  for (int pass = 0; pass < 5; ++pass) {
    rig.core->portCheck();
    rig.queue.advanceSeconds(1.0);
  }
  EXPECT_EQ(startsTold(), 1) << recorder.allText();
  nlohmann::json status = pageStatus(rig);
  EXPECT_EQ(status["session"], nullptr);
  EXPECT_EQ(status["gameSilent"], true);
  EXPECT_EQ(status["lastEnd"]["reason"], "the game stopped answering");
  std::shared_ptr<FakeUdpSocket> pinger;
  // The ended session's sockets to the same port may be listed too, but they are closed. The one
  // left open is the port watch's, and an answer delivered there is what ends the silence.
  for (const auto& s : rig.udp.connectedTo("127.0.0.1", kGamePort))
    if (!s->isClosed()) pinger = s;
  ASSERT_TRUE(pinger);
  util::Bytes pong(35, 0);
  pong[0] = relay::kIdUnconnectedPong;
  pinger->deliver(pong, "127.0.0.1", kGamePort);
  // The pong itself starts nothing; it is the next pass that finds the game answering and opens
  // the second session.
  rig.core->portCheck();
  EXPECT_EQ(startsTold(), 2) << recorder.allText();
  status = pageStatus(rig);
  EXPECT_EQ(status["gameSilent"], false);
  EXPECT_EQ(status["session"]["fakePlayer"], "loggingIn");
}

// The status the page shows, as the page asks for it.
nlohmann::json pageStatus(ConsoleRig& r) {
  r.core->handleCommand(platform::BridgeCommand{90, "shellStatus", nlohmann::json::array()});
  const std::string prefix = "answer 90 ";
  // Searched from the end, because a test asks several times under the same id 90 and the newest
  // answer is the last one in the log.
  for (auto it = r.log.rbegin(); it != r.log.rend(); ++it)
    if (it->starts_with(prefix)) return nlohmann::json::parse(it->substr(prefix.size()));
  return nullptr;
}

std::vector<std::string> listedNames(const nlohmann::json& status) {
  std::vector<std::string> names;
  // Keeps the order of the status, so the comparisons check the order of the players as well as
  // who is on the list. The status must have a "players" entry, as a constant JSON value cannot be
  // asked for a missing key.
  for (const auto& p : status["players"]) names.push_back(p["name"]);
  return names;
}

// The status never claims more than holds: a kicked or banned player is off the list at once, the
// last end stays told while the next session's fake player is not in, and a join by address
// tells how it stands.
TEST(PageStatus, ClaimsOnlyWhatHolds) {
  ConsoleRig r({}, kOneInterface);
  r.pageOpens();
  alexAndBoIn(r);
  r.joins(40002, "Cy");
  inWorld(r, 40002);
  EXPECT_EQ(listedNames(pageStatus(r)), (std::vector<std::string>{"Alex", "Bo", "Cy"}));
  typed(r, "Alex", {".kick", "Bo"}, server::kickPlayer);
  typed(r, "Alex", {".ban", "Cy"}, server::banPlayer);
  // The clock has not moved since the two commands, so the list must drop both players by the
  // command itself and not when their records go.
  EXPECT_EQ(listedNames(pageStatus(r)), (std::vector<std::string>{"Alex"}));

  // The world closes and opens again (on a socket of its own): a new session whose fake player is
  // not in keeps the end.
  r.table.table->clear();
  r.core->portCheck();
  ASSERT_FALSE(r.sessions().worldActive());
  // The third value, 2, makes this another socket than the one of the world that closed, so it
  // counts as a new world.
  r.table.table = std::vector<platform::UdpTableEntry>{{"0.0.0.0", kGamePort, 2, false}};
  r.core->portCheck();
  ASSERT_TRUE(r.sessions().worldActive());
  const nlohmann::json status = pageStatus(r);
  EXPECT_EQ(status["session"]["fakePlayer"], "loggingIn");
  EXPECT_EQ(status["lastEnd"]["reason"], "the world closed in the game");
  // Bo and Cy were removed before the world closed, so the end names just the one player it really
  // dropped, and the second session's start has not wiped that out.
  EXPECT_EQ(status["lastEnd"]["players"], nlohmann::json::array({"Alex"})) << "the kicked were out already";

  // A join by address: waiting, then silent after 10 unanswered pings.
  r.core->handleCommand(platform::BridgeCommand{91, "joinPM", nlohmann::json::array({"127.0.0.5", "19133"})});
  nlohmann::json joined = pageStatus(r)["joined"];
  EXPECT_EQ(joined["server"], true);
  EXPECT_EQ(joined["serverAddress"], "127.0.0.5:19133");
  EXPECT_EQ(joined["serverState"], "waiting");
  // Each pass leaves one more ping unanswered; the state turns from "waiting" to "silent" at the
  // tenth, the same count that brings the warning on the console.
  for (int i = 0; i < 10; ++i) r.core->portCheck();
  EXPECT_EQ(pageStatus(r)["joined"]["serverState"], "silent");
  r.core->handleCommand(platform::BridgeCommand{92, "closePM", nlohmann::json::array()});
  joined = pageStatus(r)["joined"];
  // The whole object is compared, so address and state of the server that was left must be gone
  // and not just marked as unused.
  EXPECT_EQ(joined, (nlohmann::json{{"server", false}, {"relay", false}}));
}

// The status names the ways in the host's configuration leaves open, and another user's world on
// the world's port: where players on the network reach it past the host's rules, and until it goes.
TEST(PageStatus, TheWaysInAndAnotherUsersWorldAsTheyStand) {
  ConsoleRig r({}, kOneInterface);
  r.pageOpens();
  r.sessionStarts();
  nlohmann::json status = pageStatus(r);
  EXPECT_EQ(status["waysIn"], (nlohmann::json{{"network", true}, {"peerToPeer", true}, {"internet", false}}));
  EXPECT_EQ(status["anotherUsersWorld"], nullptr);
  // Peer-to-peer is not mentioned and therefore off, so one save turns all three switches of the
  // status round.
  pageSavesHosting(r, {{"name", "Closed"}, {"selected", 0}, {"localWiFi_on", false}, {"internet_on", true}});
  status = pageStatus(r);
  EXPECT_EQ(status["waysIn"],
            (nlohmann::json{{"network", false}, {"peerToPeer", false}, {"internet", true}}));
  // Switching the network off does not close zarn's socket: players are turned away by the rule,
  // and the address stays in the status.
  EXPECT_EQ(status["session"]["joinAddress"], "127.0.0.9:19132") << "zarn still listens there";

  // The world's socket is another user's (root's; zarn runs for user 1000): no session, and the
  // page is told whose world is open and where players meet it.
  r.table.uid = 1000;
  r.table.holder = "mcpe (pid 812)";
  r.core->portCheck();
  ASSERT_FALSE(r.sessions().worldActive());
  status = pageStatus(r);
  EXPECT_EQ(status["session"], nullptr);
  // The world is bound to every address, so it also takes what is sent to the machine's network
  // address. The status gives both: where it is bound, and where players therefore meet it.
  EXPECT_EQ(status["anotherUsersWorld"], (nlohmann::json{{"at", "0.0.0.0:19132"},
                                                         {"uid", 0},
                                                         {"holder", "mcpe (pid 812)"},
                                                         {"playersReachItAt", "127.0.0.9:19132"}}));
  // Bound on loopback alone, it takes nothing of the network's.
  r.table.table = std::vector<platform::UdpTableEntry>{{"127.0.0.1", kGamePort, 5, false}};
  r.core->portCheck();
  status = pageStatus(r);
  EXPECT_EQ(status["anotherUsersWorld"]["at"], "127.0.0.1:19132");
  EXPECT_EQ(status["anotherUsersWorld"]["holder"], nullptr);
  EXPECT_EQ(status["anotherUsersWorld"]["playersReachItAt"], nullptr);
  r.table.table->clear();
  r.core->portCheck();
  EXPECT_EQ(pageStatus(r)["anotherUsersWorld"], nullptr);
}

// During a session the network's switch is told as what is in force changes, whatever changes it:
// a sign-out puts the first configuration in place of a chosen one that needs the sign-in, and a
// sign-in brings the chosen one back. A visit of the Hosting page changes nothing and tells nothing.
TEST(ConsoleLines, TheNetworkSwitchIsToldAsWhatIsInForceChanges) {
  ConsoleRig r({}, kOneInterface);
  // The function below reads this variable by reference, so the test signs a person out or in by
  // changing it; hosting notices at its next call, not by the change itself.
  std::optional<std::string> person = "1234";
  r.core->hosting().setSignedInPerson([&] { return person; });
  // "selected" is 1, so the second configuration is the chosen one, and since it is open over the
  // Internet it needs the sign-in. The first one is what remains when nobody is signed in, and the
  // two differ in the network switch.
  r.core->handleCommand(platform::BridgeCommand{
      7, "saveHostingConfig",
      nlohmann::json::array(
          {nlohmann::json::array(
               {{{"name", "Open"}, {"selected", 1}, {"localWiFi_on", true}, {"localBT_on", true}},
                {{"name", "Internet only"}, {"internet_on", true}, {"localWiFi_on", false}}})
               .dump()})});
  ASSERT_FALSE(r.core->hosting().switches().localWiFiOn);
  r.sessionStarts();

  // Recording begins after the session has started, so the lines counted below come from the
  // changes alone.
  util::log::RecordingSink recorder;
  util::log::ScopedSink scoped(recorder.sink(), Level::debug);
  // Returns what was written since the last call and moves the mark along, so each step below can
  // check its exact number of lines.
  const auto linesSince = [&](std::size_t& seen) {
    const auto records = recorder.records();
    std::vector<std::string> texts;
    for (std::size_t i = seen; i < records.size(); ++i) texts.push_back(records[i].text);
    seen = records.size();
    return texts;
  };
  std::size_t seen = 0;

  person.reset();
  r.core->hosting().signInChanged();
  std::vector<std::string> lines = linesSince(seen);
  // Exactly two lines, in this order: first the configuration now in force, then what it means for
  // players on the network.
  ASSERT_EQ(lines.size(), 2u) << recorder.allText();
  EXPECT_EQ(lines[0].rfind("the active hosting configuration is now \"Open\"", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1],
            "\"on the network\" is on again in the active hosting configuration: players on the network can "
            "join at 127.0.0.9:19132 once the fake player is in the world");

  // Loads the same configuration again, as a visit to the page does; nothing in force changes, so
  // not a single line may appear.
  r.core->handleCommand(platform::BridgeCommand{8, "loadHostingConfig", nlohmann::json::array()});
  EXPECT_TRUE(linesSince(seen).empty()) << recorder.allText();

  person = "1234";
  r.core->hosting().loadHostingConfig();  // as the friends refresh after a sign-in does
  lines = linesSince(seen);
  ASSERT_EQ(lines.size(), 2u) << recorder.allText();
  // rfind with position 0 can match only at the very start, so this checks how the line begins
  // without repeating the rest of it.
  EXPECT_EQ(lines[0].rfind("the active hosting configuration is now \"Internet only\"", 0), 0u) << lines[0];
  EXPECT_EQ(
      lines[1].rfind("from now on, players on the network are turned away by the host's configuration", 0),
      0u)
      << lines[1];
}

// A page coming to the front without a session behind it says nothing of a session ending.
TEST(ConsoleLines, NoSessionEndWithoutASession) {
  util::log::RecordingSink recorder;
  util::log::ScopedSink scoped(recorder.sink(), Level::debug);
  ConsoleRig rig({}, kOneInterface);
  // Without a pass of the port watch no session starts, so the return to the front has nothing to
  // end, and the word "session" must not occur at all.
  rig.core->setActive(false);
  rig.core->setActive(true);
  EXPECT_EQ(recorder.allText().find("session"), std::string::npos) << recorder.allText();
}

// The game's world on every address at the players' port (the table's 0.0.0.0:19132), holding it
// without address reuse: shared, players join at zarn's address as ever; refused, the host reads
// where they go instead, and the status names no address for them.
TEST(ConsoleLines, AGameOnEveryAddressIsSharedOrTheHostIsToldThatPlayersPassZarnBy) {
  struct Case {
    const char* name;
    platform::SharingOutcome outcome;
    Level level;
    // Compared as a whole here, unlike the first test, so the advice in the long refusal is
    // checked to its last word.
    std::string line;
    // Exactly one of the two is set: either players come to zarn at its address, or the game takes
    // them there and zarn names no address to join.
    nlohmann::json joinAddress, gameTakesPlayersAt;
  };
  const Case cases[] = {
      {"shared",
       {},
       Level::info,
       "the game's world socket (0.0.0.0:19132) now shares its port: what players send to 127.0.0.9:19132 "
       "comes "
       "to zarn",
       "127.0.0.9:19132",
       nullptr},
      {"refused",
       {platform::SharingRefusal::notPermitted, std::make_error_code(std::errc::operation_not_permitted),
        "mcpe (pid 812)"},
       Level::error,
       "players on the network reach the game directly, past the host's rules (bans, prevented items, "
       "adventure "
       "mode, chat commands, hidden players, the player limit): the game listens on every address "
       "(0.0.0.0:19132) and zarn cannot listen beside it on 127.0.0.9:19132, because this system refused "
       "zarn "
       "the socket of mcpe (pid 812): Operation not permitted. Start the game through zarn: set gameCommand "
       "to "
       "the game's command (a JSON array: the program, then its arguments), close the game and start zarn "
       "again: zarn then starts the game itself. Where kernel.yama.ptrace_scope is 2 or 3, not even that is "
       "allowed: sudo sysctl kernel.yama.ptrace_scope=1 allows it",
       nullptr,
       "127.0.0.9:19132"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::log::RecordingSink recorder;
    util::log::ScopedSink scoped(recorder.sink(), Level::debug);
    ConsoleRig rig({}, kOneInterface);
    rig.sharing.outcome = c.outcome;
    // The plain bind fails in both cases, so what tells them apart is the outcome of sharing
    // alone.
    rig.udp.failPlainBind(kGamePort, std::make_error_code(std::errc::address_in_use));
    rig.pageOpens();
    rig.sessionStarts();
    // The world's socket, number 1 in the table, is asked for once; a second entry would mean that
    // it was asked for again.
    EXPECT_EQ(rig.sharing.asked, (std::vector<std::uint64_t>{1}));
    // A refusal is said once the port watch's next pass finds the same world socket.
    EXPECT_EQ(recorder.allText().find("reach the game directly"), std::string::npos) << recorder.allText();
    rig.core->portCheck();
    const auto records = recorder.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const util::log::Record& r) {
      return r.level == c.level && r.text == c.line;
    })) << recorder.allText();
    EXPECT_EQ(recorder.allText().find("cannot join"), std::string::npos) << recorder.allText();

    // Cleared so that the answer to the next command is the one entry left, which makes the size
    // check and the use of the first entry valid.
    rig.log.clear();
    rig.core->handleCommand(platform::BridgeCommand{2, "shellStatus", nlohmann::json::array()});
    ASSERT_EQ(rig.log.size(), 1u);
    const auto status = nlohmann::json::parse(rig.log[0].substr(std::string("answer 2 ").size()));
    EXPECT_EQ(status["session"]["joinAddress"], c.joinAddress);
    EXPECT_EQ(status["session"]["gameTakesPlayersAt"], c.gameTakesPlayersAt);
  }
}

// A warning or error of a state that ends (the players' port) is ended as a state, so that its
// alert leaves the page: when the session ends, or when a later session opens the port.
TEST(ConsoleLines, AProblemOfAStateIsEndedWhenItNoLongerHolds) {
  struct Case {
    const char* name;
    // Must bring an error of the players' port, as the test looks for it before it runs the second
    // step.
    std::function<void(ConsoleRig&)> problem;
    std::function<void(ConsoleRig&)> after;
    bool ended;
  };
  const auto closeWorld = [](ConsoleRig& r) {
    r.table.table->clear();
    r.core->portCheck();
  };
  const Case cases[] = {
      {"a busy port, then the world closes",
       [](ConsoleRig& r) {
         r.udp.failBind(19132, std::make_error_code(std::errc::address_in_use));
         r.sessionStarts();
       },
       closeWorld, true},
      {"a refused share, then a session whose port is shared",
       [](ConsoleRig& r) {
         // The failing plain bind set up here stays in force for the later session, so that
         // session can open its port only through sharing.
         refusedShare(r);
         r.core->portCheck();
       },
       [&](ConsoleRig& r) {
         // The world has to close first: a new socket number then makes a new session, and that
         // session asks again and is granted the share this time.
         closeWorld(r);
         r.sharing.outcome = {};
         r.table.table = std::vector<platform::UdpTableEntry>{{"0.0.0.0", kGamePort, 2, false}};
         r.core->portCheck();
         ASSERT_TRUE(r.sessions().session() && r.sessions().session()->wifiSocket);
       },
       true},
      {"a refused share that still holds",
       [](ConsoleRig& r) {
         refusedShare(r);
         r.core->portCheck();
       },
       [](ConsoleRig& r) {
         // Two more passes find the same refusal. The error still holds, so it must neither be
         // ended nor taken back.
         r.core->portCheck();
         r.core->portCheck();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::log::RecordingSink recorder;
    util::log::ScopedSink scoped(recorder.sink(), Level::debug);
    ConsoleRig rig({}, kOneInterface);
    c.problem(rig);
    const auto problem = recorder.records();
    const auto said = std::find_if(problem.begin(), problem.end(), [](const util::log::Record& r) {
      return r.level == Level::error && r.state == util::log::states::playersPort;
    });
    ASSERT_NE(said, problem.end()) << recorder.allText();
    // Kept as an index, since the records are fetched again after the second step and an iterator
    // into the first list would not fit the new one. Adding 1 skips the error itself, so just
    // later records can end the state.
    const std::size_t from = static_cast<std::size_t>(said - problem.begin()) + 1;
    c.after(rig);
    const auto records = recorder.records();
    const bool ended = std::any_of(
        records.begin() + static_cast<std::ptrdiff_t>(from), records.end(),
        [](const util::log::Record& r) { return r.ended && r.state == util::log::states::playersPort; });
    EXPECT_EQ(ended, c.ended) << recorder.allText();
  }
}

// One line for an address past its share, however many of its connections are turned away within
// the minute.
TEST(ConsoleLines, AnAddressPastItsShareGetsOneLineAMinute) {
  util::log::RecordingSink recorder;
  util::log::ScopedSink scoped(recorder.sink(), Level::debug);
  ConsoleRig rig({}, kOneInterface);
  fourPlayersFromOneAddress(rig);
  // Four more ports, 40004 to 40007, each a new connection past the share. The clock does not
  // move, so they fall within the same minute.
  for (std::uint16_t port = 40004; port < 40008; ++port)
    rig.wifi()->deliver(relay::UnconnectedPing::build(1, 7), kPlayerHost, port);
  rig.queue.runPending();
  const std::string all = recorder.allText();
  const auto first = all.find("turned away a new connection from 127.0.0.9");
  ASSERT_NE(first, std::string::npos) << all;
  // The search goes on one character after the first hit, so any second line of the kind is found.
  EXPECT_EQ(all.find("turned away a new connection", first + 1), std::string::npos) << all;
  // Silence on the console does not mean silence in the counters: the four connections are counted
  // as dropped even though one line stands for them.
  EXPECT_GE(rig.sessions().drops().count(util::DropReason::sourceBounds), 4u);
}

}  // namespace
}  // namespace zarn::app
