#include "app/subsystems.h"

namespace zarn::app {

NotBuiltSignIn& notBuiltSignIn() {
  static NotBuiltSignIn signIn;
  return signIn;
}
NotBuiltAudio& notBuiltAudio() {
  static NotBuiltAudio audio;
  return audio;
}
NotBuiltPush& notBuiltPush() {
  static NotBuiltPush push;
  return push;
}

}  // namespace zarn::app
