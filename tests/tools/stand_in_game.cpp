// The scripted stand-in game as a process of its own: for the page tests, a world that logs
// zarn's fake player in and whose owner types chat lines, and remote players who join it through
// zarn (a test can stop it with SIGSTOP to freeze the game as a hung one would); for the tests in
// which zarn starts the game itself, a world on every address that stays until it is ended.
//
//   zarn_stand_in_game [--address A] [--port P] [--stay] [OWNER]
//     the world listens on A (127.0.0.1 unless told; 0.0.0.0 binds as RakNet does) at P (a free
//     port unless told); prints "port N" once it listens, then reads lines:
//     join NAME HOST PORT             a remote player on 127.0.0.3 logs in as NAME through HOST:PORT
//     say TEXT                        the owner types TEXT (the game hands it to the fake player)
//     use NAME ITEM                   the remote player NAME uses item ITEM (a number) on a block
// It ends when its standard input closes, or with --stay when a signal ends it.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "codec/compression.h"
#include "config/builtin_config.h"
#include "config/protocol.h"
#include "fakes/fake_client.h"
#include "fakes/fake_game.h"
#include "fakes/raknet_frames.h"
#include "platform/settings.h"
#include "util/bytes.h"

namespace {

using zarn::fakes::Bytes;
using zarn::fakes::FakeGame;

// The built-in entry's wrapper byte and packet identifiers.
constexpr std::uint8_t kText = 0x93;

Bytes chatPacket(const std::string& source, const std::string& message) {
  zarn::util::ByteWriter w;
  w.u8(FakeGame::kWrapper).u8(kText).u8(1);
  w.u16be(static_cast<std::uint16_t>(source.size())).text(source);
  w.u16be(static_cast<std::uint16_t>(message.size())).text(message);
  return w.take();
}

// A player's use of an item on the block at 10 64 10, wrapped as the game's client sends it.
Bytes useItemPacket(std::uint16_t item) {
  static const zarn::config::ProtocolPacketIds ids = zarn::config::packetIdsFromEntry(
      zarn::config::builtinProtocolConfig(zarn::config::loginIdentityFromSettings(zarn::platform::Settings{}))["p43"]);
  zarn::util::ByteWriter w;
  w.u8(FakeGame::kWrapper).u8(ids.USE_ITEM_PACKET).u32be(10).u32be(64).u32be(10).u8(1);
  while (w.size() < 39) w.u8(0);
  w.u16be(item).u8(1).u16be(0).u8(0);
  return w.take();
}

// A client's login, as the game sends it: a batch holding the login packet.
void logIn(zarn::fakes::FakeClient& client, const std::string& name) {
  client.ping();
  client.openConnectionRequest1();
  client.openConnectionRequest2();
  client.connectionRequest();
  zarn::util::ByteWriter login;
  login.u8(FakeGame::kLogin).u16be(static_cast<std::uint16_t>(name.size())).text(name).u32be(45);
  zarn::util::ByteWriter entries;
  entries.u32be(static_cast<std::uint32_t>(login.size())).bytes(login.data());
  const Bytes z = zarn::codec::gzippedData(entries.data()).value_or(Bytes{});
  zarn::util::ByteWriter batch;
  batch.u8(FakeGame::kBatch).u32be(static_cast<std::uint32_t>(z.size())).bytes(z);
  client.sendPacket(batch.data());
}

}  // namespace

int main(int argc, char** argv) {
  FakeGame::Options options;
  options.ownerName = "Bob";
  bool stay = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--stay") {
      stay = true;
    } else if (arg == "--address" && i + 1 < argc) {
      options.address = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else {
      options.ownerName = argv[i];
    }
  }
  FakeGame game(options);
  std::cout << "port " << game.port() << std::endl;

  std::vector<std::pair<std::string, std::unique_ptr<zarn::fakes::FakeClient>>> players;
  std::uint32_t ownerFrames = 0x200;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "join") {
      std::string name, host;
      std::uint16_t port = 0;
      words >> name >> host >> port;
      players.emplace_back(name, std::make_unique<zarn::fakes::FakeClient>("127.0.0.3", host, port));
      logIn(*players.back().second, name);
      std::cout << "joining " << name << std::endl;
    } else if (command == "use") {
      std::string name;
      std::uint16_t item = 0;
      words >> name >> item;
      const auto player = std::find_if(players.begin(), players.end(), [&](const auto& p) { return p.first == name; });
      if (player == players.end()) {
        std::cout << "no player " << name << std::endl;
        continue;
      }
      player->second->sendPacket(useItemPacket(item));
      std::cout << "used " << item << std::endl;
    } else if (command == "say") {
      std::string text;
      std::getline(words >> std::ws, text);
      const auto started = game.startedPorts();
      if (started.empty()) {
        std::cout << "no fake player" << std::endl;
        continue;
      }
      zarn::fakes::InnerPacket inner;
      inner.payload = chatPacket(options.ownerName, text);
      // The first client the world started is the fake player (the tests type before any
      // session restarts).
      game.sendToClient(started.front(), {zarn::fakes::buildFrame(ownerFrames++, inner)});
      std::cout << "said " << text << std::endl;
    }
  }
  // A game that zarn starts reads no commands (its standard input is empty) and runs on.
  while (stay) ::pause();
  return 0;
}
