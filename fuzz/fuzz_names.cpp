// libFuzzer target for text that players choose: names in logins (plain and in batches), chat
// lines with any source and message, relay nicknames and the owner's name as the game lists it,
// through a whole Core on fakes (its dispatcher and the real packet rules), while the page asks
// for the status and every answer and script goes out as the bridge writes it.
//
// Input: records of | op u8 | arg u8 | length u16be | bytes |; the player is client arg % 8.
//   op % 7: 0 the player connects (once) and logs in with the bytes as his name (in a batch when
//   arg & 8); 1 he says a chat line: the bytes up to the first 0x0A are its source and the rest
//   its message, or without 0x0A the message under his login name; 2 his relay information
//   ("nickname,session") is the bytes, read as the relay paths read it; 3 the page asks for the
//   status; 4 the clock moves on by arg x 100 ms; 5 the game sends the player the bytes as a
//   packet (his spawn when arg & 8); 6 the game lists the owner under the bytes as his name.
//
// Checked: zarn stays up (nothing throws), each status answer is a JSON object whose player names
// are valid UTF-8, and every answer and script can be written as the bridge writes it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core.h"
#include "codec/compression.h"
#include "platform/dnssd.h"
#include "platform/documents.h"
#include "platform/fake/fake_device.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/fake_sign_in.h"
#include "platform/fake/fake_udp.h"
#include "platform/fake/manual_queue.h"
#include "platform/fake/null_audio_device.h"
#include "platform/fake/recording_script_sink.h"
#include "platform/json_text.h"
#include "platform/null_audio.h"
#include "platform/settings.h"
#include "relay/relay_message.h"
#include "server/module_init.h"
#include "util/bytes.h"
#include "util/log.h"
#include "util/text.h"

namespace {

using namespace zarn;
using namespace std::chrono_literals;

void check(bool ok) {
  if (!ok) std::abort();
}

struct NoTable final : platform::PortTable {
  std::optional<std::vector<platform::UdpTableEntry>> read() override { return std::nullopt; }
};
struct NoInterfaces final : platform::InterfaceAddresses {
  std::optional<std::vector<platform::InterfaceAddress>> list() const override { return std::nullopt; }
};

// Made once per process: a Settings registers its generated keys with the log for good, so a new
// one per input would grow the process.
struct Shared {
  // In memory where the machine has it: the Core writes its files with fsync, which on a disk was
  // most of a run's time. One folder per process, so that parallel jobs keep apart; libFuzzer ends
  // without running exit handlers, so each start removes the folders of processes that are gone.
  std::filesystem::path dir = [] {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    const auto base = std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
    const std::string prefix = "zarn-fuzz-names-";
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix) && !std::filesystem::exists("/proc/" + name.substr(prefix.size()), ec))
        std::filesystem::remove_all(entry.path(), ec);
    }
    auto d = base / (prefix + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  platform::Settings settings{nlohmann::json{{"wifiAddress", "127.0.0.9"}}};
  platform::Documents documents{dir};

  static Shared& forRun() {
    static Shared* const instance = new Shared;  // lives as long as the process
    // What a run stored (player files, bans) is not there for the next.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(instance->dir, ec))
      std::filesystem::remove_all(entry.path(), ec);
    return *instance;
  }
};

// One player's game: his socket's address, and the counters of his frames.
struct Player {
  bool connected = false;
  std::string name;
  std::uint32_t sequence = 0;
  std::uint32_t index = 0;
};

// A Core hosting a world on fakes, the page in the background: made anew for every input.
struct Rig {
  Rig()
      : core(app::PlatformServices{queue, udp, http, script, device, opener, keepAlive, shared.settings,
                                   shared.documents, "/nonexistent-pages", [](int) {}, table, interfaces,
                                   dnsSd, signIn, &audio},
             modules) {
    core.initializeNativeCore();
    core.handleCommand({1, "backwardInit", nlohmann::json::array()});
    core.relay().sessions().worldStart();
    queue.runPending();
  }

  const config::ProtocolPacketIds& ids() { return core.protocol().packetIds(); }

  platform::fake::FakeUdpSocket* wifi() {
    const relay::Session* s = core.relay().sessions().session();
    return s ? dynamic_cast<platform::fake::FakeUdpSocket*>(s->wifiSocket.get()) : nullptr;
  }
  platform::fake::FakeUdpSocket* fakePlayer() {
    const relay::Session* s = core.relay().sessions().session();
    return s ? dynamic_cast<platform::fake::FakeUdpSocket*>(s->fakePlayerSocket.get()) : nullptr;
  }

  static std::string address(std::size_t player) { return "127.0.0." + std::to_string(20 + player); }
  static constexpr std::uint16_t kPort = 40000;

  // The record of player `i`, when zarn has one.
  players::PlayerPtr record(std::size_t i) {
    for (const auto& [key, r] : core.relay().players().records())
      if (r->clientHost == address(i) && r->clientPort == kPort) return r;
    return nullptr;
  }

  void fromPlayer(std::size_t i, util::Bytes datagram) {
    if (auto* w = wifi()) w->deliver(datagram, address(i), kPort);
    queue.runPending();
  }

  // One reliable ordered packet in a data frame.
  static util::Bytes frame(std::uint32_t sequence, std::uint32_t index, util::ByteView payload) {
    util::ByteWriter w;
    w.u8(0x84).u24le(sequence).u8(0x60).u16be(static_cast<std::uint16_t>(payload.size() * 8));
    w.u24le(index).u24le(index).u8(0).bytes(payload);
    return w.take();
  }

  void sendPacket(std::size_t i, util::ByteView payload) {
    Player& p = players[i];
    fromPlayer(i, frame(p.sequence++, p.index++, payload));
  }

  // The handshake as the player's game makes it, once.
  void connect(std::size_t i) {
    Player& p = players[i];
    if (p.connected) return;
    p.connected = true;
    static const std::uint8_t kMagic[] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                          0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
    util::ByteWriter one;
    one.u8(0x05).bytes(kMagic).u8(7);
    while (one.size() < 1464) one.u8(0);
    fromPlayer(i, one.take());
    util::ByteWriter two;
    two.u8(0x07).bytes(kMagic).u8(4).u32be(0x80FFFFF6).u16be(19132).u16be(1492).u64be(0xC11E0000 + i);
    fromPlayer(i, two.take());
    util::ByteWriter request;
    request.u8(0x09).u64be(0xC11E0000 + i).u64be(0).u8(0);
    sendPacket(i, request.data());
  }

  void login(std::size_t i, std::string_view name, bool batched) {
    connect(i);
    players[i].name = std::string(name.substr(0, 0xFFFF));
    util::ByteWriter login;
    login.u8(ids().LOGIN_PACKET).u16be(static_cast<std::uint16_t>(players[i].name.size()));
    login.text(players[i].name).u32be(45);
    util::ByteWriter wrapped;
    if (batched) {
      util::ByteWriter entries;
      entries.u32be(static_cast<std::uint32_t>(login.size())).bytes(login.data());
      const auto z = codec::gzippedData(entries.data());
      if (!z) return;
      wrapped.u8(ids().PACKET_ENCAP_PACKET)
          .u8(ids().BATCH_PACKET)
          .u32be(static_cast<std::uint32_t>(z->size()));
      wrapped.bytes(*z);
    } else {
      wrapped.u8(ids().PACKET_ENCAP_PACKET).bytes(login.data());
    }
    sendPacket(i, wrapped.data());
  }

  void chat(std::size_t i, std::string_view bytes) {
    const auto cut = bytes.find('\n');
    const std::string_view source = cut == std::string_view::npos ? players[i].name : bytes.substr(0, cut);
    const std::string_view message = cut == std::string_view::npos ? bytes : bytes.substr(cut + 1);
    util::ByteWriter w;
    w.u8(ids().PACKET_ENCAP_PACKET).u8(ids().TEXT_PACKET).u8(1);
    w.u16be(static_cast<std::uint16_t>(source.size())).text(source);
    w.u16be(static_cast<std::uint16_t>(message.size())).text(message);
    sendPacket(i, w.data());
  }

  // The relay paths name a record by the information its player sent.
  void nickname(std::size_t i, util::ByteView bytes) {
    const players::PlayerPtr r = record(i);
    if (!r) return;
    relay::PlayerInfoText info = relay::parsePlayerInfo(bytes);
    r->srvClientNick = std::move(info.nickname);
    if (info.session) r->srvSes = std::move(*info.session);
  }

  void fromGame(platform::fake::FakeUdpSocket* socket, util::ByteView packet) {
    if (!socket) return;
    util::ByteWriter wrapped;
    wrapped.u8(ids().PACKET_ENCAP_PACKET).bytes(packet);
    socket->deliver(frame(gameSequence++, gameIndex++, wrapped.data()), "127.0.0.1", 19132);
    queue.runPending();
  }

  void toPlayer(std::size_t i, util::ByteView bytes, bool spawn) {
    const players::PlayerPtr r = record(i);
    if (!r) return;
    util::ByteWriter w;
    if (spawn)
      w.u8(ids().PLAY_STATUS_PACKET).u32be(3);
    else
      w.bytes(bytes);
    fromGame(dynamic_cast<platform::fake::FakeUdpSocket*>(r->serverSocket.get()), w.data());
  }

  void listOwner(std::string_view name) {
    util::ByteWriter w;
    w.u8(ids().PLAYER_LIST_PACKET).u8(0).u32be(1);
    for (int i = 0; i < 16; ++i) w.u8(0x11);
    w.u64be(0xFFFFFFFF00000001ULL).u16be(static_cast<std::uint16_t>(name.size())).text(name).u8(0).u16be(0);
    fromGame(fakePlayer(), w.data());
  }

  // The status as the page gets it: a JSON object whose players have valid names.
  void pollStatus() {
    const std::int64_t id = nextCall++;
    core.handleCommand({id, "shellStatus", nlohmann::json::array()});
    queue.runPending();
    const auto at = script.findAnswer(id);
    check(at.has_value());
    const auto& message = script.entries()[*at].message;
    check(message.has_value());
    const nlohmann::json status = platform::parseJsonText(*message);
    check(status.is_object());
    for (const auto& p : status.value("players", nlohmann::json::array())) {
      check(p.contains("name") && p["name"].is_string());
      const std::string name = p["name"].get<std::string>();
      check(util::validUtf8(name) == name);
    }
  }

  // Every answer and script as the bridge frames it for the page.
  void writeOut() {
    for (const auto& e : script.entries()) {
      nlohmann::json j;
      if (e.kind == platform::fake::RecordingScriptSink::Entry::Kind::script) {
        j = {{"js", e.script}};
      } else {
        j = {{"id", e.callbackId}, {"status", "OK"}, {"message", nullptr}};
        if (e.message) j["message"] = *e.message;
      }
      check(!platform::jsonText(j).empty());
    }
    script.clear();
  }

  // The console's lines are formatted (names go into them) but not printed.
  util::log::ScopedSink quiet{
      [](const util::log::Record& line) { check(!util::log::formatLine(line).empty()); },
      util::log::Level::info};
  Shared& shared = Shared::forRun();
  platform::fake::ManualQueue queue;
  platform::fake::FakeUdpFactory udp{queue};
  platform::fake::FakeHttpClient http;
  platform::fake::RecordingScriptSink script;
  platform::fake::FakeDeviceInfo device;
  platform::fake::FakeUrlOpener opener;
  platform::NullAudioPlayer keepAlive;
  NoTable table;
  NoInterfaces interfaces;
  platform::UnavailableDnsSd dnsSd;
  platform::fake::FakeSignInClient signIn;
  platform::fake::NullAudioDevice audio;
  server::ModuleObjects modules = server::initializeModule();
  app::Core core;
  Player players[8];
  std::uint32_t gameSequence = 0;
  std::uint32_t gameIndex = 0;
  std::int64_t nextCall = 100;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig rig;
  util::ByteReader r(util::ByteView(data, size));
  while (r.remaining() >= 4) {
    const std::uint8_t op = r.u8() % 7;
    const std::uint8_t arg = r.u8();
    const std::uint16_t length = r.u16be();
    const util::ByteView bytes = r.bytes(std::min<std::size_t>(length, r.remaining()));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t player = arg % 8;
    switch (op) {
      case 0:
        rig.login(player, text, arg & 8);
        break;
      case 1:
        rig.chat(player, text);
        break;
      case 2:
        rig.nickname(player, bytes);
        break;
      case 3:
        rig.pollStatus();
        break;
      case 4:
        rig.queue.advance(100ms * arg);
        break;
      case 5:
        rig.toPlayer(player, bytes, arg & 8);
        break;
      case 6:
        rig.listOwner(text);
        break;
    }
    rig.writeOut();
  }
  rig.pollStatus();
  rig.writeOut();
  return 0;
}
