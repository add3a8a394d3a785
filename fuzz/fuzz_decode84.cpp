// libFuzzer target for the frame codec: a run of data frames, each with its direction, player and
// the answers of the packet rules drawn from the input, through one codec (so split packets can
// complete across frames, in any order and more than once).
//
// Input: records of | control u8 | length u16be | frame bytes |
//   control bits 0-1: direction (0 and 3 mean DirectionToFakePlayer), bit 2: second player,
//   bits 3-4: rule behaviour (left / change in place / replace / drop), bit 5: wrapper on output,
//   bit 6: wrapper on input, bit 7: a rule answers stop. Each record also moves the clock of the
//   inflate budget on by 50 ms; the first player has finished its handshake, the second has not.
//
// Checked: an unchanged frame comes back as the very bytes; a rebuilt one keeps the first four
// bytes; and what goes towards the game can be read to its last byte (every inner packet's flags,
// headers and payload, in any of the eight reliabilities), since unreadable bytes never go on.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/frame_codec.h"
#include "config/builtin_config.h"
#include "config/protocol.h"
#include "platform/fake/manual_queue.h"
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

// Written independently of the codec: the bytes behind the bit length by reliability (bits 5-7).
bool readableToTheEnd(util::ByteView frame) {
  constexpr std::size_t kHeader[8] = {0, 7, 3, 7, 10, 0, 3, 7};
  util::ByteReader r(frame);
  r.skip(4);
  while (r.ok() && r.remaining() > 0) {
    const std::uint8_t flags = r.u8();
    const std::size_t bits = r.u16be();
    if ((flags & 0x0F) != 0) return false;
    r.skip(kHeader[flags >> 5] + ((flags & 0x10) != 0 ? 10 : 0));
    r.skip((bits + 7) / 8);
  }
  return r.ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  config::ProtocolPacketIds ids = p43Ids();
  codec::FrameCodec frameCodec(ids, codec::CodecOptions{.maxSplitFragments = 64,
                                                        .maxSplitBytes = 64 * 1024,
                                                        .maxInflatedBytes = 1u << 20,
                                                        .maxInflatedBytesFromPlayer = 64 * 1024,
                                                        .inflateBytesPerSecond = 256 * 1024,
                                                        .maxSplitBytesTotal = 96 * 1024,
                                                        .maxSplitBytesPerSource = 48 * 1024,
                                                        .maxSplitBytesPending = 8 * 1024});
  platform::fake::ManualQueue clock;
  frameCodec.setClock(&clock);
  players::PlayerPtr players[2] = {std::make_shared<players::MCPlayer>(),
                                   std::make_shared<players::MCPlayer>()};
  players[0]->chp = "WIFI:127.0.0.2:40000";
  players[0]->clientHost = "127.0.0.2";
  players[0]->handshakeDone = true;
  players[1]->chp = "WIFI:127.0.0.2:40001";
  players[1]->clientHost = "127.0.0.2";

  std::uint8_t control = 0;
  bool stopped = false;
  for (std::size_t i = 0; i < codec::kRuleSlotCount; ++i) {
    frameCodec.rules().setRule(
        static_cast<codec::RuleSlot>(i), [&control, &stopped](codec::PacketUnderRule& p) {
          // The beginning of a split packet: a rule that reads more than it has asks for the rest.
          if (p.partial() && p.length() < 4) return p.tooShort();
          if ((control & 0x80) != 0 && p.length() % 7 == 3) {
            stopped = true;
            return codec::RuleOutcome::stop;
          }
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

    clock.advance(std::chrono::milliseconds(50));
    stopped = false;
    const codec::DecodedFrame result =
        frameCodec.decode84(frame, players[(control >> 2) & 1], static_cast<codec::Direction>(direction));
    const util::ByteView out = result.bytes();
    if (result.isReceived()) {
      check(out.data() == frame.data() && out.size() == frame.size());
    } else {
      // A rebuilt frame keeps the received frame's first four bytes.
      check(frame.size() >= 5 && out.size() >= 4 && std::memcmp(out.data(), frame.data(), 4) == 0);
    }
    if (direction == codec::DirectionToServer && frame.size() >= 5 && !stopped) check(readableToTheEnd(out));
  }
  return 0;
}
