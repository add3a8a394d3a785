#include "server/session_events.h"

#include <algorithm>
#include <array>
#include <bit>

#include "players/position.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/text.h"
#include "util/utf8_case.h"

namespace zarn::server {

std::string playerOrigin(const players::MCPlayer& player) {
  const std::string_view key = player.chp;
  const std::string_view path = key.starts_with("WIFI:")  ? " over the network"
                                : key.starts_with("BT:")  ? " over peer-to-peer"
                                : key.starts_with("SRV:") ? " through the relay server"
                                                          : "";
  return player.clientHost + ":" + std::to_string(player.clientPort) + std::string(path);
}

std::string loginBaseName(std::string_view name) {
  std::string base(name);
  std::replace(base.begin(), base.end(), ' ', '_');
  if (std::all_of(base.begin(), base.end(), [](char c) { return c >= '0' && c <= '9'; })) base.insert(0, "_");
  return base;
}

using codec::Direction;
using codec::PacketUnderRule;
using codec::RuleOutcome;
using codec::RuleSlot;
using players::PlayerPtr;

namespace {

// A position from a packet as a whole, non-negative number, kept as a float.
float cut(float v) {
  return static_cast<float>(players::cutPosition(v));
}

}  // namespace

SessionEvents::SessionEvents(Parts parts)
    : players_(parts.players),
      injector_(parts.injector),
      mover_(parts.mover),
      session_(parts.session),
      chat_(parts.chat),
      banList_(parts.banList),
      playerData_(parts.playerData),
      protocol_(parts.protocol),
      switches_(parts.switches),
      voiceControlPayload_(parts.voiceControlPayload),
      queue_(parts.queue) {}

void SessionEvents::registerRules(codec::PacketRules& rules) {
  const auto bind = [this](RuleOutcome (SessionEvents::*rule)(PacketUnderRule&)) {
    return [this, rule](PacketUnderRule& p) { return (this->*rule)(p); };
  };
  rules.setRule(RuleSlot::connectionRequest, bind(&SessionEvents::connectionRequest));
  rules.setRule(RuleSlot::connectedPing, bind(&SessionEvents::connectedPing));
  rules.setRule(RuleSlot::connectedPong, bind(&SessionEvents::connectedPong));
  rules.setRule(RuleSlot::login, bind(&SessionEvents::login));
  rules.setRule(RuleSlot::playStatus, bind(&SessionEvents::playStatus));
  rules.setRule(RuleSlot::startGame, bind(&SessionEvents::startGame));
  rules.setRule(RuleSlot::playerList, bind(&SessionEvents::playerList));
  rules.setRule(RuleSlot::addPlayer, bind(&SessionEvents::addPlayer));
  rules.setRule(RuleSlot::disconnectionNotification, bind(&SessionEvents::disconnectionNotification));
}

bool SessionEvents::loadPlayerData(const PlayerPtr& player) {
  if (!player) return false;
  return playerData_.loadPlayerData(*player, isOwner(player), values_->worldSeed, values_->owner);
}

// 0x09 | client GUID u64 | ...
RuleOutcome SessionEvents::connectionRequest(PacketUnderRule& p) {
  const util::ByteView packet = p.packet();
  if (packet.size() < 9) return p.tooShort();
  p.player().clientID = util::stringWithHexFromData(packet.subspan(1, 8));
  return RuleOutcome::left;
}

// 0x00 | time ... : the game pings the fake player, which must answer or be dropped. The answer
// is the ping itself, sent back twice; the sender puts the wrapper byte back when it came with one.
RuleOutcome SessionEvents::connectedPing(PacketUnderRule& p) {
  if (p.direction() != codec::DirectionToFakePlayer) return RuleOutcome::left;
  injector_.sendPacketAsFakePlayer(p.packet(), true, p.cameWrapped());
  injector_.sendPacketAsFakePlayer(p.packet(), true, p.cameWrapped());
  return RuleOutcome::left;
}

// 0x03 | ping time u64 | pong time u64: a client's answer to a connected ping. One that answers a
// challenge of a leave's check is ours: the game never sent that ping.
RuleOutcome SessionEvents::connectedPong(PacketUnderRule& p) {
  if (p.direction() != codec::DirectionToServer || !p.player().leave.challenged()) return RuleOutcome::left;
  util::ByteReader r(p.packet());
  r.u8();
  const std::uint64_t echoed = r.u64be();
  if (!r.ok()) return p.tooShort();
  if (!p.player().leave.answered(echoed, queue_.now())) return RuleOutcome::left;
  armLeaveTimer(p.player());
  return p.dropFor(util::DropReason::leaveCheckAnswer);
}

// --- Login admission: who may join a hosted world, and under which name ---------------------------
//
//   LOGIN | name length u16 | name (UTF-8) | the rest, carried over unchanged
//
// In this order: the ban list, the player limit, the fake player's reserved name, a name no other
// player (the owner included) has. A refused login is dropped and the player is told why with a
// disconnect message; an admitted one goes on to the game, rewritten when its name changed.

bool SessionEvents::refusedByBan(const PlayerPtr& player, std::string_view baseName,
                                 std::string_view loginKey) {
  const std::string base(baseName);
  for (const auto& [clientId, entry] : banList_.entries().entries()) {
    const std::string banned(bannedName(entry));
    const auto relayId = bannedRelayId(entry);
    // A player whose connection request was never seen has no identifier to match.
    const bool byIdentity = (player->srvClient && relayId && player->pID && *player->pID == *relayId) ||
                            (!player->clientID.empty() && player->clientID == clientId);
    std::string notice;
    if (byIdentity) {
      notice = loginKey == banned
                   ? "New player (" + base + ") is banned so was kicked. To remove, type : .unban " + banned
                   : "Banned player (" + banned + ") joined as (" + base +
                         ") so was kicked. To remove, type : .unban " + banned;
    } else if (loginKey == entry) {
      notice = "New player (" + base + ") is banned so was kicked. To remove, type : .unban " + entry;
    } else {
      continue;
    }
    chat_.sendDisconnectMessage(player, kBannedText, true);
    chat_.clientMessage(players_.hostPlayer, "[Ban]", notice);
    util::log::info("refused " + util::log::outside(base) + " (" + playerOrigin(*player) + "): banned as " +
                    util::log::outside(banned) + "; type .unban " + util::log::outside(banned) +
                    " in the game to let them in");
    return true;
  }
  return false;
}

bool SessionEvents::refusedByLimit(const PlayerPtr& player, std::string_view baseName) {
  // The owner counts and the joining player does not yet: a limit of 1 admits nobody.
  const std::int32_t limit = values_->owner.playerJoinLimit;
  if (limit < 1 || players_.getPlayerCount() < static_cast<std::uint32_t>(limit)) return false;
  chat_.sendDisconnectMessage(player, kServerFullText, true);
  chat_.clientMessage(players_.hostPlayer, "[PlayerLimit]",
                      "WARNING : Player limit reached, new player (" + std::string(baseName) +
                          ") was not allowed to join. Type .pl off to remove player limit.");
  util::log::info("refused " + util::log::outside(baseName) + " (" + playerOrigin(*player) +
                  "): the player limit of " + std::to_string(limit) +
                  " is reached; type .pl off in the game to lift it");
  return true;
}

std::string SessionEvents::uniqueName(const PlayerPtr& player, const std::string& baseName) const {
  // The owner's name is compared in lower case as written, so only a lower-case candidate can
  // equal it; the lookup ignores letter case and sees the owner's record too.
  const std::string ownerLower =
      players_.hostPlayer ? util::utf8ToLower(players_.hostPlayer->name) : std::string();
  std::string candidate = baseName;
  for (std::uint32_t counter = 2;; ++counter) {
    const bool ownersName = players_.hostPlayer && candidate == ownerLower;
    const PlayerPtr holder = ownersName ? nullptr : players_.getPlayerByNAME(candidate);
    if (!ownersName && (!holder || holder == player)) return candidate;
    candidate = baseName + std::to_string(counter);
  }
}

RuleOutcome SessionEvents::login(PacketUnderRule& p) {
  if (p.direction() != codec::DirectionToServer) return RuleOutcome::left;
  const util::ByteView packet = p.packet();
  util::ByteReader r(packet);
  const std::uint8_t identifier = r.u8();
  const util::ByteView nameBytes = r.bytes(r.u16be());
  if (!r.ok()) return p.tooShort();
  const util::ByteView rest = r.rest();
  // The name is made valid text once, here: the registry, the bans, the commands and the page all
  // see this form. The game gets the bytes as sent unless the name below differs from it.
  const std::string packetName = util::validUtf8(util::asString(nameBytes));

  const PlayerPtr& player = p.playerPtr();
  std::string base = loginBaseName(player->srvClientNick ? *player->srvClientNick : packetName);
  const std::string loginKey = util::utf8ToLower(base);

  if (refusedByBan(player, base, loginKey) || refusedByLimit(player, base)) return RuleOutcome::dropped;
  if (loginKey == kFakePlayerLoginKey) base = std::string(kReservedNameStandIn);

  const std::string name = uniqueName(player, base);
  players_.setName(player, name);
  util::log::info(util::log::outside(name) + " joined (" + playerOrigin(*player) + ")" +
                  (name == base ? std::string() : ", as the name " + util::log::outside(base) + " is taken"));

  // A login completed by a split packet goes out as it came, so its rewrite would be lost.
  if (name == packetName || !p.frameRebuildable() || name.size() > 0xFFFF) return RuleOutcome::left;
  player->uoldname = players::upperName(packetName);
  util::ByteWriter w(packet.size() + name.size());
  w.u8(identifier).u16be(static_cast<std::uint16_t>(name.size())).text(name).bytes(rest);
  p.setPacket(w.take());
  return RuleOutcome::changed;
}

// PLAY_STATUS | status u32: 1 client outdated, 2 server outdated, 3 spawned
RuleOutcome SessionEvents::playStatus(PacketUnderRule& p) {
  util::ByteReader r(p.packet());
  r.u8();
  const std::uint32_t status = r.u32be();
  if (!r.ok()) return RuleOutcome::left;
  if (p.direction() == codec::DirectionToClient && status == 3) {
    playerSpawned(p.playerPtr());
  } else if (p.direction() == codec::DirectionToClient && (status == 1 || status == 2)) {
    util::log::info("the game refused " + util::log::outside(p.player().name) + " (" +
                    playerOrigin(p.player()) + "): " +
                    (status == 1 ? "the player's game is older than the world's"
                                 : "the player's game is newer than the world's"));
  } else if (p.direction() == codec::DirectionToFakePlayer) {
    if (status == 1) fakePlayerRefused("outdatedC", "oldPEVersion");
    if (status == 2) fakePlayerRefused("outdatedS", "newPEVersion");
    if (status == 3) fakePlayerSpawned();
  }
  return RuleOutcome::left;
}

void SessionEvents::sendWelcomeLines(const PlayerPtr& to, bool forOwner) {
  const std::optional<std::string> version = other("version");
  const std::optional<std::string_view> header =
      version ? std::optional<std::string_view>(*version) : std::nullopt;
  for (const char* key : {"welcome1", "welcome2", "welcome3", "welcome4"}) {
    const auto text = other(key);
    if (text && !text->empty()) chat_.clientMessage(to, header, *text);
  }
  if (switches_.adventureModePlaceOn)
    chat_.clientMessage(
        to, "[AdventureMode]",
        forOwner ? "Player block placement is NOT ALLOWED" : "Block placement is NOT ALLOWED");
  if (switches_.adventureModeBreakOn)
    chat_.clientMessage(to, "[AdventureMode]",
                        forOwner ? "Player block breaking is NOT ALLOWED" : "Block breaking is NOT ALLOWED");
}

void SessionEvents::playerSpawned(const PlayerPtr& player) {
  if (!player->sentWelcome) {
    player->sentWelcome = true;
    sendWelcomeLines(player, false);
    if (player->playerID == 0) {
      loadPlayerData(player);
      const std::string setPerm = "Set " + player->permissions + " permissions for " + player->name + ".";
      chat_.clientMessage(player, "[SetPerm]", setPerm);
      chat_.clientMessage(players_.hostPlayer, "[SetPerm]", setPerm);
      players_.setPlayerNumber(player, ++players_.lastPlayerId());
      const std::string list = player->name + " has id " + std::to_string(player->playerID) + ".";
      chat_.clientMessage(player, "[List]", list);
      chat_.clientMessage(players_.hostPlayer, "[List]", list);
    }
  }
  // The game shows every player again on a spawn: the invisible ones go out of sight once more.
  // (Hiding sends packets only; the registry does not change under the walk.)
  for (const auto& [key, record] : players_.records())
    if (record->invisible) injector_.hidePlayer(record);
}

void SessionEvents::fakePlayerRefused(std::string_view spokenKey, std::string_view versionKey) {
  util::log::warn(std::string("the game refused the fake player: ") +
                  (versionKey == "oldPEVersion" ? "the game is newer than this game version's login"
                                                : "the game is older than this game version's login") +
                  "; trying the next game version");
  if (const auto spoken = other(spokenKey)) session_.serverAudioMessage(*spoken);
  protocol_.setPeVersion(other(versionKey));
  peVersionChanged_ = true;
  session_.hostingHTMLRefresh();

  // The next protocol entry, and its step before the awaited one sent again. The index moves back
  // only onto a step of the new entry's script: a shorter script (or an index already at 0) sends
  // nothing, and the login then runs into its time-out at a later step, which moves on to the
  // following entry.
  protocol_.loadProtocolConfig(true);
  const auto index = session_.handshakeStepIndex();
  if (!index) return;
  const auto& steps = protocol_.handshakeSteps();
  const std::int64_t back = static_cast<std::int64_t>(*index) - 1;
  if (back < 0 || back >= static_cast<std::int64_t>(steps.size())) return;
  session_.setHandshakeStepIndex(static_cast<std::int32_t>(back));
  // The configuration holds the steps as hex text; the datagram goes as it stands.
  injector_.sendPacketAsFakePlayer(util::dataFromHexString(steps[static_cast<std::size_t>(back)].data), false,
                                   false);
}

void SessionEvents::fakePlayerSpawned() {
  const PlayerPtr& fake = players_.fakePlayer;
  if (fake) mover_.movePlayer(fake, fake->fx, kOutOfSightHeight, fake->fz, 0.0f, -90.0f, 0.0f);

  const PlayerPtr& owner = players_.hostPlayer;
  if (!owner || owner->sentWelcome) return;
  owner->sentWelcome = true;
  chat_.clientMessage(owner, "[CONFIG]", "Configuration Loaded.");
  sendWelcomeLines(owner, true);

  // Only the ways in that are open and advertised now: one whose advertising is still under way is
  // told once it is (hostingAdded), one that failed is not named.
  const HostedOn open = session_.hostedOn();
  std::string where;
  for (const auto& [on, name] : {std::pair{switches_.internetOn && open.internet, "Internet"},
                                 std::pair{switches_.localBTOn && open.peerToPeer, "Bluetooth"},
                                 std::pair{switches_.localWiFiOn && open.wifi, "Local WiFi"}}) {
    if (!on) continue;
    if (!where.empty()) where += ", ";
    where += name;
  }
  if (where.empty() && !switches_.internetOn && !switches_.localBTOn && !switches_.localWiFiOn) {
    chat_.clientMessage(owner, "[HOSTING]",
                        "Not hosting on any connnections, to host online, over WiFi or Bluetooth create and "
                        "select a configuration on the hosting page in Zarn PE.");
    return;
  }
  if (!where.empty())
    chat_.clientMessage(owner, "[HOSTING]", "Your server is being hosted on: " + where + ".");
  if (!switches_.internetOn)
    chat_.clientMessage(owner, "[HOSTING]",
                        "NOTE:To host online create and select an internet configuration on the hosting page "
                        "in Zarn PE.");
}

void SessionEvents::hostingAdded(std::string_view path) {
  const PlayerPtr& owner = players_.hostPlayer;
  // Before the owner's notice, the notice itself names it.
  if (!owner || !owner->sentWelcome) return;
  chat_.clientMessage(owner, "[HOSTING]", "Your server is now also hosted on: " + std::string(path) + ".");
}

// START_GAME (46 bytes at least):
//   1 seed u32 | 5 dimension u8 | 6 generator u32 | 10 game mode u32 | 14 entity id u64 |
//   22 .. 33 unread | 34 x f32 | 38 y f32 | 42 z f32
RuleOutcome SessionEvents::startGame(PacketUnderRule& p) {
  const util::ByteView packet = p.packet();
  if (packet.size() < 46) return RuleOutcome::left;
  if (p.direction() != codec::DirectionToFakePlayer && p.direction() != codec::DirectionToClient)
    return RuleOutcome::left;
  util::ByteReader r(packet);
  r.u8();
  const auto seed = static_cast<std::int32_t>(r.u32be());
  const std::uint8_t dimension = r.u8();
  const auto generator = static_cast<std::int32_t>(r.u32be());
  const auto gameMode = static_cast<std::int32_t>(r.u32be());
  const std::uint64_t eid = r.u64be();
  r.skip(12);
  const float x = r.f32be();
  const float y = r.f32be();
  const float z = r.f32be();

  players::MCPlayer& player = p.player();
  if (p.direction() == codec::DirectionToFakePlayer) {
    values_->worldSeed = seed;
    values_->worldGenerator = generator;
    values_->worldGameMode = gameMode;
  }
  players_.setEid(p.playerPtr(), eid);
  player.dimension = dimension;
  player.fx = cut(x);
  player.fy = cut(y);
  player.fz = cut(z);
  if (p.direction() == codec::DirectionToClient) {
    // From now on the player counts and can be found by name and entity id.
    players_.setGotInfo(p.playerPtr(), true);
    player.inOVERWORLD = dimension == 0;
  }
  return RuleOutcome::left;
}

// PLAYER_LIST | type u8 (0 add) | count u32 | entries:
//   UUID 16 | entity id u64 | name length u16 | name | 1 byte | length u16 L | L bytes
RuleOutcome SessionEvents::playerList(PacketUnderRule& p) {
  if (p.direction() != codec::DirectionToFakePlayer) return RuleOutcome::left;
  util::ByteReader r(p.packet());
  r.u8();
  const std::uint8_t type = r.u8();
  const std::uint32_t count = r.u32be();
  const PlayerPtr& owner = players_.hostPlayer;
  if (!r.ok() || type != 0 || !owner) return RuleOutcome::left;
  for (std::uint32_t i = 0; i < count; ++i) {
    const util::ByteView uuid = r.bytes(16);
    const std::uint64_t eid = r.u64be();
    const util::ByteView name = r.bytes(r.u16be());
    r.u8();
    r.skip(r.u16be());
    if (!r.ok()) break;  // an entry that runs past the end ends the walk
    // The game lists its owner under a fixed id; without it, the smallest id is the owner's.
    const bool taken = eid == kOwnerListEid || (owner->eid != kOwnerListEid && eid <= owner->eid);
    if (!taken) continue;
    owner->UUID = util::stringWithHexFromData(uuid);
    players_.setName(owner, util::validUtf8(util::asString(name)));
    players_.setEid(owner, eid);
    loadPlayerData(owner);
  }
  return RuleOutcome::left;
}

// ADD_PLAYER | UUID 16 | name length u16 n | name | entity id u64 | x, y, z f32 | 12 bytes |
//   yaw, body yaw, pitch f32   (x at 27 + n, yaw at 51 + n, pitch at 59 + n)
RuleOutcome SessionEvents::addPlayer(PacketUnderRule& p) {
  if (p.direction() != codec::DirectionToFakePlayer) return RuleOutcome::left;
  util::ByteReader r(p.packet());
  r.u8();
  r.skip(16);
  r.skip(r.u16be());
  const std::uint64_t eid = r.u64be();
  const float x = r.f32be();
  const float y = r.f32be();
  const float z = r.f32be();
  r.skip(12);
  const float yaw = r.f32be();
  const float bodyYaw = r.f32be();
  const float pitch = r.f32be();
  if (!r.ok()) return RuleOutcome::left;
  if (const PlayerPtr record = players_.getPlayerByEID(eid)) {
    record->inOVERWORLD = true;
    record->fx = x;
    record->fy = y;
    record->fz = z;
    record->fyaw = yaw;
    record->fbodyyaw = bodyYaw;
    record->fpitch = pitch;
  }
  return RuleOutcome::left;
}

RuleOutcome SessionEvents::disconnectionNotification(PacketUnderRule& p) {
  if (p.direction() == codec::DirectionToFakePlayer) {
    // The game dropped the fake player: the session is over, and so is this frame.
    session_.worldEnd();
    return RuleOutcome::stop;
  }
  if (p.direction() == codec::DirectionToServer) {
    // Anybody can send a datagram from a player's address and port. His leave is kept from the
    // game (which would drop him for it) while his client is asked whether it was his; once it
    // has fallen silent, he leaves and the game is told.
    if (p.partial()) return p.needWhole();
    if (p.player().leave.claimed(p.datagram(), queue_.now(), nonces_())) armLeaveTimer(p.player());
    return p.dropFor(util::DropReason::leaveHeld);
  }
  // The game lets a player go: he is told as it came.
  return RuleOutcome::left;
}

void SessionEvents::remotePlayerLeft(const PlayerPtr& player) {
  injector_.sendPacketToPlayerCS(player, kDisconnectionNotificationPacket, true, false);
  injector_.sendPacketToPlayerSS(player, kDisconnectionNotificationPacket, true, false);

  if (player->serverSocket) player->serverSocket->closeAfterSending();
  // Only this very record: a newer one under the same key is somebody else's connection.
  if (players_.find(player->chp) == player) players_.remove(player->chp);
  players_.checkAndUpdateSrvPlayerCount();

  if (player->voiceOn && player->pID)
    for (int i = 0; i < 3; ++i)
      session_.sendtoSRV(*player, util::ByteView(voiceControlPayload_), kSrvVoiceOff);

  // A record that never logged in was nobody in the world: no leave to tell.
  if (!player->name.empty())
    util::log::info(util::log::outside(player->name) + " left (" + playerOrigin(*player) + ")");

  const std::string notice =
      "Private chat to " + player->name + " turned off (" + player->name + " disconnected)";
  for (const auto& [key, record] : players_.records()) {
    if (record->chatPlayer != player) continue;
    record->chatPlayer.reset();
    chat_.clientMessage(record, "[Chat]", notice);
  }
  player->removeDeadline.reset();
}

void SessionEvents::armLeaveTimer(const players::MCPlayer& player) {
  const auto at = player.leave.deadline();
  if (!at || (leaveTimer_ && leaveTimerAt_ <= *at)) return;
  const platform::TimePoint now = queue_.now();
  leaveTimerAt_ = *at;
  leaveTimer_ = queue_.startTimer(*at > now ? *at - now : platform::Duration::zero(), [this] {
    leaveTimer_ = {};
    leaveChecksDue();
  });
}

void SessionEvents::leaveChecksDue() {
  const platform::TimePoint now = queue_.now();
  // Copies: a verdict removes its record from the registry.
  std::vector<PlayerPtr> due;
  for (const auto& [key, record] : players_.records()) {
    const auto at = record->leave.deadline();
    if (at && *at <= now) due.push_back(record);
  }
  for (const PlayerPtr& player : due) {
    if (!player->registered) continue;  // an earlier verdict's effects took it
    const players::LeaveCheck::Step step = player->leave.step(now);
    switch (step.verdict) {
      case players::LeaveCheck::Verdict::challenge: {
        // His leave acknowledged first, so that a client that did leave closes before the ping.
        injector_.acknowledgeToPlayer(player, step.acknowledge);
        util::ByteWriter ping(9);
        ping.u8(codec::kConnectedPing).u64be(step.challenge);
        injector_.sendPacketToPlayerCS(player, ping.take(), true, false);
        break;
      }
      case players::LeaveCheck::Verdict::left:
        remotePlayerLeft(player);
        break;
      case players::LeaveCheck::Verdict::stayed:
        if (strayLeaveLines_.allow(player->chp, now)) {
          const std::string who = util::log::outside(player->name.empty() ? player->chp : player->name);
          util::log::info("a leave sent from the address of " + who + " (" + playerOrigin(*player) +
                          ") was not " + (player->name.empty() ? "its" : "his") +
                          ": the client there still answers; " + std::to_string(player->leave.leaves()) +
                          " such leave" + (player->leave.leaves() == 1 ? "" : "s") +
                          " ignored (more are told at most once a minute)");
        }
        break;
      case players::LeaveCheck::Verdict::none:
        break;
    }
  }
  // The next step of every check still running.
  for (const auto& [key, record] : players_.records()) armLeaveTimer(*record);
}

}  // namespace zarn::server
