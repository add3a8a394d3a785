/*
 * Joins the parts of the hosting side and takes the joints apart again. The constructor makes the
 * dispatcher the sink for the sessions' datagrams and ties the removal of a player record to the
 * codec and the admission. The sessions and the player registry are borrowed and must outlive this
 * object, because the destructor still calls them.
 */
#include "relay/hosting_relay.h"

namespace zarn::relay {

PongTexts HostingRelay::Protocol::pongTexts() const {
  return PongTexts{state_.otherText("pingFind").value_or(""), state_.otherText("pingNotFind").value_or("")};
}

HostingRelay::HostingRelay(platform::MainQueue& queue, players::PlayerRegistry& players, Sessions& sessions,
                           const platform::Settings& settings, config::ProtocolState& protocol,
                           const config::HostingConfigs& hosting, RelayPaths paths)
    : protocol_(protocol),
      players_(players),
      admission_(players::admissionLimitsFromSettings(settings)),
      sessions_(sessions),
      codec_(protocol.packetIds(), codec::codecOptionsFromSettings(settings), &sessions_.drops()),
      injection_(players_, protocol.packetIds(), sessions_, paths.relayServer),
      dispatcher_(queue, sessions_, players_, codec_, injection_, protocol.handshakeSteps(),
                  hosting.switches(), protocol_, paths) {
  sessions_.setDatagramSink(&dispatcher_);
  // A record that leaves takes its unfinished split packets and its place among the admitted
  // records with it.
  players_.setRemovalListener([this](const std::string& key) {
    codec_.dropPlayer(key);
    admission_.removed(key);
    // Comes last, when the record's place is already free.
    dispatcher_.admissionChanged();
  });
  // Players in the world keep their places; every other record yields to a newcomer.
  admission_.followPlayers([this](const std::string& key) {
    const players::PlayerPtr record = players_.find(key);
    return record && record->gotInfo;
  });
  sessions_.addListener(splitStoreLending_);
  codec_.setClock(&queue);
  const std::int64_t reserve = settings.getInt("descriptorReserve", kDefaultDescriptorReserve);
  // A negative setting counts as 0; cast directly, it would become an enormous reserve.
  dispatcher_.setAdmission(&admission_, reserve > 0 ? static_cast<std::size_t>(reserve) : 0);
}

HostingRelay::~HostingRelay() {
  // These links point into this object, so they are cut before its members are destroyed.
  sessions_.removeListener(splitStoreLending_);
  sessions_.setDatagramSink(nullptr);
  players_.setRemovalListener({});
}

void HostingRelay::portCheck(bool appActive) {
  sessions_.setAppActive(appActive);
  sessions_.portCheck();
}

}  // namespace zarn::relay
