#include "app/entry.h"

#include <cstdio>

namespace zarn::app {

int runMain(int, char**) {
  std::puts("zarn: not yet wired");
  return 0;
}

}  // namespace zarn::app
