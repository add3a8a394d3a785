/*
 * Makes, on first call, the one push object that Subsystems refers to by default.
 */
#include "app/subsystems.h"

namespace zarn::app {

NotBuiltPush& notBuiltPush() {
  static NotBuiltPush push;
  return push;
}

}  // namespace zarn::app
