// decode84 on the frames a hosted world relays most: a full frame of plain packets that no rule
// changes (from the game and towards it), a batch that is scanned (inflated) and left, a chunk
// batch that stops at its first entry, a batch whose first packet a rule changes (inflate,
// rebuild, deflate), and a player's batch of 8 entries that every rule leaves.
//
// Counters: bytes_per_second counts inflated bytes for the scanned and the changed batch, frame
// bytes otherwise; allocs_per_frame counts operator new calls made inside decode84 (zlib's own
// state is allocated with malloc and not counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "codec/compression.h"
#include "codec/frame_codec.h"
#include "config/builtin_config.h"
#include "config/protocol.h"
#include "counting_new.h"
#include "players/mc_player.h"
#include "util/bytes.h"

namespace {

using zarn::util::Bytes;
using zarn::util::ByteWriter;
namespace codec = zarn::codec;

zarn::config::ProtocolPacketIds p43Ids() {
  return zarn::config::packetIdsFromEntry(zarn::config::builtinProtocolConfig(
      zarn::config::loginIdentityFromSettings(zarn::platform::Settings{}))["p43"]);
}

// Bytes that compress about as well as game data: runs of small values with some noise.
Bytes gameLikeBytes(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = (seed >> 28) == 0 ? static_cast<std::uint8_t>(seed >> 16) : static_cast<std::uint8_t>(i / 16);
  }
  return out;
}

void appendInner(ByteWriter& w, const Bytes& payload) {
  w.u8(0x60).u16be(static_cast<std::uint16_t>(payload.size() * 8));
  w.u24le(1).u24le(1).u8(0);  // message index, order index, channel
  w.bytes(payload);
}

Bytes batchPayload(const std::vector<Bytes>& packets, std::size_t* inflatedSize) {
  ByteWriter entries;
  for (const Bytes& p : packets) entries.u32be(static_cast<std::uint32_t>(p.size())).bytes(p);
  *inflatedSize = entries.size();
  const Bytes z = *codec::gzippedData(entries.data());
  ByteWriter w;
  w.u8(0x8E).u8(0x92).u32be(static_cast<std::uint32_t>(z.size())).bytes(z);
  return w.take();
}

Bytes frameOf(const std::vector<Bytes>& payloads) {
  ByteWriter w;
  w.u8(0x84).u24le(42);
  for (const Bytes& p : payloads) appendInner(w, p);
  return w.take();
}

struct Setup {
  zarn::config::ProtocolPacketIds ids = p43Ids();
  codec::FrameCodec codec{ids};
  zarn::players::PlayerPtr player = std::make_shared<zarn::players::MCPlayer>();

  Setup() {
    player->chp = "WIFI:127.0.0.2:40000";
    // Every slot has a rule that leaves its packet, as in a running host.
    for (std::size_t i = 0; i < codec::kRuleSlotCount; ++i) {
      codec.rules().setRule(static_cast<codec::RuleSlot>(i),
                            [](codec::PacketUnderRule&) { return codec::RuleOutcome::left; });
    }
  }
};

void run(benchmark::State& state, Setup& s, const Bytes& frame, std::size_t bytesPerFrame,
         bool expectReceived, codec::Direction direction = codec::DirectionToClient) {
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = zarn::bench::allocationCount.load(std::memory_order_relaxed);
    auto result = s.codec.decode84(frame, s.player, direction);
    benchmark::DoNotOptimize(result);
    allocations += zarn::bench::allocationCount.load(std::memory_order_relaxed) - before;
    if (result.isReceived() != expectReceived) {
      state.SkipWithError("unexpected decode result");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerFrame));
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

// About 1.4 KB: ten wrapped game packets of movement, entity and level updates.
Bytes plainFrame() {
  std::vector<Bytes> payloads;
  const std::uint8_t kIds[] = {0x9D, 0x9C, 0xA2, 0x9D, 0xAE, 0x9C, 0x9D, 0xA2, 0x9C, 0x9D};
  for (std::size_t i = 0; i < 10; ++i) {
    Bytes p = gameLikeBytes(128, static_cast<std::uint32_t>(i));
    p[0] = 0x8E;
    p[1] = kIds[i];
    payloads.push_back(std::move(p));
  }
  return frameOf(payloads);
}

void BM_PlainFrame(benchmark::State& state) {
  Setup s;
  const Bytes frame = plainFrame();
  run(state, s, frame, frame.size(), true);
}
BENCHMARK(BM_PlainFrame);

// The same frame from a player towards the game, where every packet is read to its end.
void BM_PlainFrameTowardsTheGame(benchmark::State& state) {
  Setup s;
  const Bytes frame = plainFrame();
  run(state, s, frame, frame.size(), true, codec::DirectionToServer);
}
BENCHMARK(BM_PlainFrameTowardsTheGame);

// A player's batch of 8 entries (moves, a chat line, an item use, entity data), every one handed
// to its rule and left: inflated in full, nothing rebuilt.
void BM_EightEntryBatchTowardsTheGame(benchmark::State& state) {
  Setup s;
  std::vector<Bytes> packets;
  const std::uint8_t kIds[] = {0x9D, 0x93, 0x9D, 0xAA, 0x9D, 0xAD, 0x9D, 0x9C};
  for (std::size_t i = 0; i < 8; ++i) {
    Bytes p = gameLikeBytes(64, static_cast<std::uint32_t>(i + 100));
    p[0] = kIds[i];
    packets.push_back(std::move(p));
  }
  std::size_t inflated = 0;
  const Bytes frame = frameOf({batchPayload(packets, &inflated)});
  run(state, s, frame, inflated, true, codec::DirectionToServer);
}
BENCHMARK(BM_EightEntryBatchTowardsTheGame);

// A batch of 64 entity updates (about 24 KB inflated) that no rule changes.
void BM_BatchScan(benchmark::State& state) {
  Setup s;
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < 64; ++i) {
    Bytes p = gameLikeBytes(380, static_cast<std::uint32_t>(i));
    p[0] = 0xAD;  // SET_ENTITY_DATA
    packets.push_back(std::move(p));
  }
  std::size_t inflated = 0;
  const Bytes frame = frameOf({batchPayload(packets, &inflated)});
  run(state, s, frame, inflated, true);
}
BENCHMARK(BM_BatchScan);

// A chunk batch: 16 KB of chunk data behind the first entry's identifier, stopped there.
void BM_ChunkBatch(benchmark::State& state) {
  Setup s;
  Bytes chunk = gameLikeBytes(16000, 7);
  chunk[0] = 0xBF;  // FULL_CHUNK_DATA
  std::size_t inflated = 0;
  const Bytes frame = frameOf({batchPayload({chunk}, &inflated)});
  run(state, s, frame, frame.size(), true);  // only the first entry's identifier is inflated
}
BENCHMARK(BM_ChunkBatch);

// A batch whose first packet (a chat line) a rule changes; 16 entries behind it stay as they came.
void BM_ChangedBatch(benchmark::State& state) {
  Setup s;
  s.codec.rules().setRule(codec::RuleSlot::text, [](codec::PacketUnderRule& p) {
    p.editablePacket().back() ^= 0x01;
    return codec::RuleOutcome::changed;
  });
  std::vector<Bytes> packets;
  Bytes text = zarn::util::toBytes("..\x00\x05Alex\x00\x0Bhello world");
  text[0] = 0x93;
  text[1] = 0x01;
  packets.push_back(text);
  for (std::size_t i = 0; i < 16; ++i) {
    Bytes p = gameLikeBytes(200, static_cast<std::uint32_t>(i));
    p[0] = 0x9C;
    packets.push_back(std::move(p));
  }
  std::size_t inflated = 0;
  const Bytes frame = frameOf({batchPayload(packets, &inflated)});
  run(state, s, frame, inflated, false);
}
BENCHMARK(BM_ChangedBatch);

}  // namespace

BENCHMARK_MAIN();
