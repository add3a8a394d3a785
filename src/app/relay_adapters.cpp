/*
 * Collects the listing's facts and carries the packet rules' calls to the session and the relay.
 * The login calls fetch the session afresh each time, since there may be none: reading then gives
 * none and setting does nothing. No result is kept between calls.
 */
#include "app/relay_adapters.h"

#include "app/core.h"
#include "app/device_name.h"

namespace zarn::app {

relay::ListingInputs CoreHostFacts::listingInputs() const {
  relay::ListingInputs in;
  in.configuration = hosting_.currentHostingConfig();
  in.worldGameMode = events_.values().worldGameMode;
  for (const auto& [key, entry] : banList_.entries().entries()) in.banEntries.push_back(entry);
  in.playerJoinLimit = events_.values().owner.playerJoinLimit;
  // An unknown version becomes an empty text, as in peVersion().
  in.peVersion = protocol_.peVersion().value_or("");
  in.appVersion = std::string(Core::appVersion());
  in.model = platformString(device_);
  return in;
}

void CoreSessionControl::worldEnd() {
  sessions_.worldEnd(relay::SessionEndReason::gameDroppedFakePlayer);
}

std::optional<std::int32_t> CoreSessionControl::handshakeStepIndex() const {
  const relay::Session* session = sessions_.session();
  if (!session) return std::nullopt;
  return session->login.handshakeStepIndex();
}

void CoreSessionControl::setHandshakeStepIndex(std::int32_t index) {
  if (relay::Session* session = sessions_.session()) session->login.setHandshakeStepIndex(index);
}

server::HostedOn CoreSessionControl::hostedOn() const {
  const relay::Session* session = sessions_.session();
  // Filled by position, in the order of HostedOn's members; without a session the last is false.
  return {relayServer_.hostingActive(), peerToPeer_.advertised(), session && session->wifiSocket};
}

void CoreSessionControl::setFakePlayerTimeout(std::int32_t seconds) {
  if (relay::Session* session = sessions_.session()) session->login.setFakePlayerTimeout(seconds);
}

}  // namespace zarn::app
