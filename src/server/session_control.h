// What the packet rules need of the running hosting session and of the parts beside it, beyond
// the packets they inject and the moves they make (PacketInjector, PlayerMover): the session's
// end, the fake player's login step and receive time-out, a spoken notice, a relay message to a
// player's own connection and the hosting page's refresh. The application implements it over the
// relay, the relay server and voice; tests record.
//
// Main queue only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "players/mc_player.h"
#include "util/bytes.h"

namespace zarn::server {

// The ways in that players have now: each one open and, where it must be, advertised.
struct HostedOn {
  bool internet = false;    // listed on the web service, hosting through the relay server
  bool peerToPeer = false;  // advertised to nearby devices
  bool wifi = false;        // zarn listens for players on the network
};

class SessionControl {
 public:
  virtual ~SessionControl() = default;

  // The game dropped the fake player: the running session ends.
  virtual void worldEnd() = 0;
  // The fake player's awaited login step; none while no session runs.
  virtual std::optional<std::int32_t> handshakeStepIndex() const = 0;
  // Nothing while no session runs.
  virtual void setHandshakeStepIndex(std::int32_t index) = 0;
  // The fake player's receive time-out after its login, in seconds; nothing while no session runs.
  virtual void setFakePlayerTimeout(std::int32_t seconds) = 0;
  // A spoken notice.
  virtual void serverAudioMessage(const std::string& text) = 0;
  // A relay message to the player's own connection (its record's id and address).
  virtual void sendtoSRV(const players::MCPlayer& player, util::ByteView data, std::uint8_t dataType) = 0;
  // The hosting page shows the session's values again.
  virtual void hostingHTMLRefresh() = 0;
  // What the session is hosted on now (the hosting notice names no more).
  virtual HostedOn hostedOn() const = 0;
};

}  // namespace zarn::server
