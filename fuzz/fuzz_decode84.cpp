// libFuzzer target for the frame codec: a run of data frames, each with its direction, player and
// the answers of the packet rules drawn from the input, through one codec (so split packets can
// complete across frames).
//
// Input: records of | control u8 | length u16be | frame bytes |
//   control bits 0-1: direction (0 and 3 mean DirectionToFakePlayer), bit 2: second player,
//   bits 3-4: rule behaviour (left / change in place / replace / drop), bit 5: wrapper on output,
//   bit 6: wrapper on input, bit 7: a rule answers stop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/frame_codec.h"
#include "config/builtin_config.h"
#include "config/protocol.h"
#include "players/mc_player.h"
#include "util/bytes.h"

namespace {

using namespace zarn;

// The built-in entry's table, made once.
const config::ProtocolPacketIds& p43Ids() {
  static const config::ProtocolPacketIds ids = config::packetIdsFromEntry(
      config::builtinProtocolConfig(config::loginIdentityFromSettings(platform::Settings{}))["p43"]);
  return ids;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  config::ProtocolPacketIds ids = p43Ids();
  codec::FrameCodec frameCodec(
      ids,
      codec::CodecOptions{.maxSplitFragments = 64, .maxSplitBytes = 64 * 1024, .maxInflatedBytes = 1u << 20});
  players::PlayerPtr players[2] = {std::make_shared<players::MCPlayer>(),
                                   std::make_shared<players::MCPlayer>()};
  players[0]->chp = "WIFI:127.0.0.2:40000";
  players[1]->chp = "WIFI:127.0.0.3:40000";

  std::uint8_t control = 0;
  for (std::size_t i = 0; i < codec::kRuleSlotCount; ++i) {
    frameCodec.rules().setRule(static_cast<codec::RuleSlot>(i), [&control](codec::PacketUnderRule& p) {
      if ((control & 0x80) != 0 && p.length() % 7 == 3) return codec::RuleOutcome::stop;
      switch ((control >> 3) & 3) {
        case 1:
          if (p.length() == 0) return codec::RuleOutcome::left;
          p.editablePacket().back() ^= 0x5A;
          return codec::RuleOutcome::changed;
        case 2: {
          util::Bytes replacement(p.packet().begin(), p.packet().end());
          replacement.resize(replacement.size() * 2 + (p.length() % 5 == 0 ? 9000 : 1), 0x41);
          p.setPacket(std::move(replacement));
          return codec::RuleOutcome::changed;
        }
        case 3:
          return codec::RuleOutcome::dropped;
        default:
          return codec::RuleOutcome::left;
      }
    });
  }

  util::ByteReader r(util::ByteView(data, size));
  while (r.remaining() >= 3) {
    control = r.u8();
    const std::uint16_t length = r.u16be();
    const util::ByteView frame = r.bytes(std::min<std::size_t>(length, r.remaining()));
    ids.PACKET_ENCAP_OUT_ON = (control & 0x20) != 0 ? 1 : 0;
    ids.PACKET_ENCAP_IN_ON = (control & 0x40) != 0 ? 1 : 0;
    int direction = control & 3;
    if (direction == 0) direction = codec::DirectionToFakePlayer;

    const codec::DecodedFrame result =
        frameCodec.decode84(frame, players[(control >> 2) & 1], static_cast<codec::Direction>(direction));
    const util::ByteView out = result.bytes();
    if (result.isReceived()) {
      check(out.data() == frame.data() && out.size() == frame.size());
    } else {
      // A rebuilt frame keeps the received frame's first four bytes.
      check(frame.size() >= 5 && out.size() >= 5 && std::memcmp(out.data(), frame.data(), 4) == 0);
    }
  }
  return 0;
}
