// Shared fixture pieces for the relay's session and injection tests: a fake UDP table and
// interface list, and a Sessions wired to the fake UDP facility on a manual clock.
#pragma once

#include <optional>
#include <vector>

#include "config/protocol.h"
#include "platform/fake/fake_udp.h"
#include "platform/fake/manual_queue.h"
#include "platform/interface_addresses.h"
#include "platform/port_table.h"
#include "players/registry.h"
#include "relay/session.h"

namespace zarn::relay::testing {

struct FakePortTable final : platform::PortTable {
  std::optional<std::vector<platform::UdpTableEntry>> read() override { return table; }
  std::optional<std::vector<platform::UdpTableEntry>> table = std::vector<platform::UdpTableEntry>{};
};

struct FakeInterfaces final : platform::InterfaceAddresses {
  std::optional<std::vector<platform::InterfaceAddress>> list() const override { return addresses; }
  std::optional<std::vector<platform::InterfaceAddress>> addresses =
      std::vector<platform::InterfaceAddress>{};
};

inline RelaySettings pinnedSettings() {
  RelaySettings s;
  s.wifiAddress = "127.0.0.9";
  return s;
}

struct SessionRig {
  explicit SessionRig(RelaySettings settings = pinnedSettings())
      : sessions({queue, udp, table, interfaces}, players, steps, std::move(settings)) {
    sessions.setRandom([] { return 0x01020304u; });
  }

  std::shared_ptr<platform::fake::FakeUdpSocket> fakePlayerSocket() {
    auto* s = sessions.session();
    return s ? std::static_pointer_cast<platform::fake::FakeUdpSocket>(s->fakePlayerSocket) : nullptr;
  }
  std::shared_ptr<platform::fake::FakeUdpSocket> wifiSocket() {
    auto* s = sessions.session();
    return s ? std::static_pointer_cast<platform::fake::FakeUdpSocket>(s->wifiSocket) : nullptr;
  }

  platform::fake::ManualQueue queue;
  platform::fake::FakeUdpFactory udp{queue};
  FakePortTable table;
  FakeInterfaces interfaces;
  players::PlayerRegistry players;
  std::vector<config::HandshakeStep> steps{
      {"01 00000000 00000001 00FFFF00FEFEFEFEFDFDFDFD12345678", "1C", false},
      {"84 000000 00 0008 09", "ACK", false}};
  Sessions sessions;
};

}  // namespace zarn::relay::testing
