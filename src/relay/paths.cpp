#include "relay/paths.h"

namespace zarn::relay {

std::optional<RelayPayload> NotBuiltRelayServerPath::message(platform::UdpSocket& socket, util::ByteView) {
  socket.receiveOnce();
  return std::nullopt;
}

void NotBuiltRelayServerPath::joinerDatagram(platform::UdpSocket& socket, util::ByteView, const std::string&,
                                             std::uint16_t, std::uint8_t) {
  socket.receiveOnce();
}

NotBuiltRelayServerPath& notBuiltRelayServerPath() {
  static NotBuiltRelayServerPath path;
  return path;
}
NotBuiltPeerToPeerPath& notBuiltPeerToPeerPath() {
  static NotBuiltPeerToPeerPath path;
  return path;
}
NotBuiltDirectJoinPath& notBuiltDirectJoinPath() {
  static NotBuiltDirectJoinPath path;
  return path;
}
NotBuiltVoiceChat& notBuiltVoiceChat() {
  static NotBuiltVoiceChat voice;
  return voice;
}
NotBuiltSignedInPerson& notBuiltSignedInPerson() {
  static NotBuiltSignedInPerson person;
  return person;
}

}  // namespace zarn::relay
