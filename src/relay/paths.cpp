/*
 * Each function returns a reference to its own static object, constructed on the first call and
 * kept until the program exits, so callers share one instance and own nothing.
 */
#include "relay/paths.h"

namespace zarn::relay {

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
