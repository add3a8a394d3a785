// A hosted world's packet rules on a manual clock: the real frame processor with the world and
// chat rules installed, a registry holding the owner, and a recording injector. Packets go in as
// one-packet data frames (wrapped, as the game sends them) and the outcome is read back from the
// processor's result.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "codec/frame_codec.h"
#include "config/builtin_config.h"
#include "config/hosting.h"
#include "config/protocol.h"
#include "platform/documents.h"
#include "platform/fake/manual_queue.h"
#include "platform/settings.h"
#include "players/registry.h"
#include "server/ban_list.h"
#include "server/chat_packets.h"
#include "server/chat_rules.h"
#include "server/permissions.h"
#include "server/player_data.h"
#include "server/session_events.h"
#include "server/world_rules.h"
#include "server_test_support.h"
#include "util/hex.h"

namespace zarn::server::testing {

using codec::Direction;
using players::PlayerPtr;

struct Outcome {
  enum Kind { left, changed, dropped } kind;
  util::Bytes packet;  // the packet written out (changed), without its wrapper byte
};

struct Moved {
  PlayerPtr player;
  float fx, fy, fz, fyaw, fpitch, fbodyyaw;
};

class RulesFixture : public ::testing::Test {
 protected:
  RulesFixture()
      : ids(config::packetIdsFromEntry(
            config::builtinProtocolConfig(config::loginIdentityFromSettings(platform::Settings{}))["p43"])),
        chat(injector, queue, ids, players),
        hosting(settings.getString("storedDataKey"), documents, script),
        codec(ids),
        world({players, injector, mover, control, lentSession, chat, ids, hosting, queue}),
        chatRules(players, chat, injector, groups, other, queue, stores) {
    lentSession.lend(session);
    world.install(codec.rules());
    chatRules.install(codec.rules());

    players.hostPlayer = players::makeOwnerPlayer(nullptr, std::nullopt);
    players.hostPlayer->eid = 1;
    players.hostPlayer->name = "Bob";
    players.hostPlayer->uname = "BOB";
    players.put(players.hostPlayer->chp, players.hostPlayer);
    players.fakePlayer = players::makeFakePlayer();
    players.fakePlayer->eid = 0x99;
  }
  // A remote player whose start-game packet has passed.
  PlayerPtr addPlayer(const std::string& name, std::uint64_t eid, const std::string& group = "Default") {
    auto p = std::make_shared<players::MCPlayer>();
    p->gotInfo = true;
    p->name = name;
    p->uname = players::upperName(name);
    p->eid = eid;
    p->permissions = group;
    p->chp = players::wifiKey("127.0.0.3", static_cast<std::uint16_t>(1000 + eid));
    p->lastBlockBreakMsg = queue.now() - platform::seconds(60);
    players.put(p->chp, p);
    return p;
  }

  void setHosting(nlohmann::json config) {
    config["selected"] = 0;
    platform::BridgeCommand c{1, "saveHostingConfig",
                              nlohmann::json::array({nlohmann::json::array({config}).dump()})};
    hosting.saveHostingConfig(c);
  }

  // One wrapped packet in an unreliable frame through the processor.
  Outcome run(const util::Bytes& packet, Direction d, const PlayerPtr& player) {
    util::ByteWriter w;
    w.u8(0x84).u24le(7).u8(0x00).u16be(static_cast<std::uint16_t>((packet.size() + 1) * 8));
    w.u8(ids.PACKET_ENCAP_PACKET).bytes(packet);
    const util::Bytes frame = w.take();
    codec::DecodedFrame out = codec.decode84(frame, player, d);
    if (out.isReceived()) return {Outcome::left, {}};
    util::Bytes rebuilt = out.takeRebuilt();
    // | 84 | seq | flags | bits | wrapper | packet |
    util::Bytes body(rebuilt.begin() + 8, rebuilt.end());
    const bool dropped = body == util::Bytes(codec::dropPlaceholder.begin(), codec::dropPlaceholder.end());
    return {dropped ? Outcome::dropped : Outcome::changed, body};
  }
  // A wrapped packet towards the game as a split packet of two, its first `cut` bytes (wrapper
  // included) in fragment 0, sent first: what fragment 0 became, then whether the last fragment
  // went on as it came.
  struct SplitRun {
    Outcome first;
    bool lastAsItCame;
  };
  SplitRun runSplit(const util::Bytes& packet, std::size_t cut, const PlayerPtr& player) {
    util::ByteWriter whole;
    whole.u8(ids.PACKET_ENCAP_PACKET).bytes(packet);
    const util::ByteView payload(whole.data());
    const auto fragment = [&](std::uint32_t index, util::ByteView part) {
      util::ByteWriter w;
      w.u8(0x84).u24le(8 + index).u8(0x10).u16be(static_cast<std::uint16_t>(part.size() * 8));
      w.u32be(2).u16be(++splitId).u32be(index).bytes(part);
      return w.take();
    };
    --splitId;  // both fragments under one id
    const util::Bytes f0 = fragment(0, payload.first(cut));
    codec::DecodedFrame out0 = codec.decode84(f0, player, Direction::DirectionToServer);
    SplitRun result{{Outcome::left, {}}, false};
    if (!out0.isReceived()) {
      util::Bytes rebuilt = out0.takeRebuilt();
      // | 84 | seq | flags | bits | split header | fragment |, the fragment wrapped as it came (a
      // fragment of the wrapper byte alone gives no wrapper to keep)
      util::Bytes body(rebuilt.begin() + 17, rebuilt.end());
      if (!body.empty() && body[0] == ids.PACKET_ENCAP_PACKET) body.erase(body.begin());
      const bool dropped = body == util::Bytes(codec::dropPlaceholder.begin(), codec::dropPlaceholder.end());
      result.first = {dropped ? Outcome::dropped : Outcome::changed, body};
    }
    --splitId;
    const util::Bytes f1 = fragment(1, payload.subspan(cut));
    result.lastAsItCame = codec.decode84(f1, player, Direction::DirectionToServer).isReceived();
    ++splitId;
    return result;
  }
  std::uint16_t splitId = 1000;

  Outcome run(std::string_view hex, Direction d, const PlayerPtr& player) {
    return run(util::dataFromHexString(hex), d, player);
  }

  // The chat lines sent to `player` (the owner's go through the fake player), without the bullet.
  std::vector<std::string> lines(const PlayerPtr& player) const {
    std::vector<std::string> out;
    const bool owner = player == players.hostPlayer;
    for (const auto& s : injector.sent) {
      const bool mine = owner ? s.path == RecordingInjector::Path::Fake
                              : s.path == RecordingInjector::Path::CS && s.player == player;
      const util::Bytes b = util::dataFromHexString(s.hex);
      if (!mine || b.size() < 10 || b[0] != ids.TEXT_PACKET) continue;
      out.emplace_back(b.begin() + 10, b.end());
    }
    return out;
  }
  // Everything said to `player`, each line's header taken off and the lines joined again: every
  // line but the last of a message ends with its space, so one notice reads as it was written.
  std::string said(const PlayerPtr& player) const {
    std::string out;
    for (const std::string& line : lines(player))
      out += line.starts_with("[") ? line.substr(line.find("] ") + 2) : line;
    return out;
  }
  std::vector<std::string> sentHex(RecordingInjector::Path path) const {
    std::vector<std::string> out;
    for (const auto& s : injector.sent)
      if (s.path == path) out.push_back(s.hex);
    return out;
  }

  // TEXT packet: type 1, source, message.
  util::Bytes chatPacket(std::string_view source, std::string_view message) const {
    util::ByteWriter w;
    w.u8(ids.TEXT_PACKET).u8(1).u16be(static_cast<std::uint16_t>(source.size())).text(source);
    w.u16be(static_cast<std::uint16_t>(message.size())).text(message);
    return w.take();
  }

  // Records the moves the world rules make; the record keeps the position, as the relay's mover does.
  struct Mover final : PlayerMover {
    explicit Mover(RulesFixture& f) : fixture(f) {}
    void movePlayer(const PlayerPtr& p, float x, float y, float z, float yaw, float pitch,
                    float body) override {
      fixture.moves.push_back({p, x, y, z, yaw, pitch, body});
      p->fx = x, p->fy = y, p->fz = z, p->fyaw = yaw, p->fpitch = pitch, p->fbodyyaw = body;
    }
    void movePlayerSS(const PlayerPtr&, float, float, float, float, float, float) override {}
    RulesFixture& fixture;
  };
  // Records the fake player's time-out; the rest of the session is not the world rules' business.
  struct Control final : SessionControl {
    explicit Control(RulesFixture& f) : fixture(f) {}
    void worldEnd() override {}
    std::optional<std::int32_t> handshakeStepIndex() const override { return std::nullopt; }
    void setHandshakeStepIndex(std::int32_t) override {}
    void setFakePlayerTimeout(std::int32_t s) override { fixture.fakePlayerTimeout = s; }
    void serverAudioMessage(const std::string&) override {}
    void sendtoSRV(const players::MCPlayer&, util::ByteView, std::uint8_t) override {}
    void hostingHTMLRefresh() override {}
    HostedOn hostedOn() const override { return {true, true, true}; }
    RulesFixture& fixture;
  };

  TempFolder folder;
  platform::fake::ManualQueue queue;
  platform::Settings settings{nlohmann::json{{"storedDataKey", "k3y"}}};
  platform::Documents documents{folder.data()};
  AnswerSink script;
  config::ProtocolPacketIds ids;
  RecordingInjector injector;
  Mover mover{*this};
  Control control{*this};
  players::PlayerRegistry players;
  ChatPackets chat;
  config::HostingConfigs hosting;
  PermissionGroups groups = builtInPermissionGroups();
  nlohmann::json other = nlohmann::json::object();
  codec::FrameCodec codec;
  WorldRules world;
  // What the commands keep: the ban list, the player files and the session's world values.
  BanList banList{documents};
  PlayerDataStore playerData{documents, "k3y", groups};
  // The session's world values, as the running session lends them.
  SessionValues session;
  util::Lendable<SessionValues> lentSession;
  CommandStores stores{ids, groups, banList, playerData, lentSession};
  ChatRules chatRules;

  std::vector<Moved> moves;
  // The owner's lock of every other player, in the lent values.
  bool& globalLock = session.owner.globalPositionLock;
  std::optional<std::int32_t> fakePlayerTimeout;
};

inline std::string hexOf(const util::Bytes& b) {
  return util::stringWithHexFromData(b);
}

}  // namespace zarn::server::testing
