#include "relay/hosting_relay.h"

namespace zarn::relay {

HostingRelay::HostingRelay(Sessions::Platform platform, const platform::Settings& settings,
                           config::ProtocolState& protocol, const config::HostingConfigs& hosting)
    : admission_(players::admissionLimitsFromSettings(settings)),
      sessions_(platform, players_, protocol.handshakeSteps(), RelaySettings::fromSettings(settings)),
      codec_(protocol.packetIds(), codec::codecOptionsFromSettings(settings)),
      injection_(players_, protocol.packetIds(), sessions_),
      dispatcher_(platform.queue, sessions_, players_, codec_, injection_, protocol.handshakeSteps(),
                  hosting.switches()) {
  sessions_.setDatagramSink(&dispatcher_);
  // A record that leaves takes its unfinished split packets with it, and a new session starts
  // with none.
  players_.setRemovalListener([this](const std::string& key) {
    codec_.dropPlayer(key);
    admission_.removed(key);
    dispatcher_.admissionChanged();
  });
  codec_.setClock(&platform.queue);
  const std::int64_t reserve = settings.getInt("descriptorReserve", kDefaultDescriptorReserve);
  dispatcher_.setAdmission(&admission_, reserve > 0 ? static_cast<std::size_t>(reserve) : 0);
  sessions_.hooks().clearSplitFragments = [this] { codec_.clearSplitFragments(); };

  DispatcherHooks& h = dispatcher_.hooks();
  h.pongTexts = [&protocol] {
    return PongTexts{protocol.otherText("pingFind").value_or(""),
                     protocol.otherText("pingNotFind").value_or("")};
  };
  h.loadProtocolConfig = [&protocol](bool next) { protocol.loadProtocolConfig(next); };
  h.joinBT = [this] {
    if (sessions_.hooks().joinBT) sessions_.hooks().joinBT();
  };
}

void HostingRelay::portCheck(bool appActive) {
  sessions_.setAppActive(appActive);
  sessions_.portCheck();
}

}  // namespace zarn::relay
