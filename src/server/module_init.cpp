#include "server/module_init.h"

namespace zarn::server {

ModuleObjects initializeModule() {
  // Aggregate initialisation runs the member initialisers in declaration order.
  return ModuleObjects{};
}

}  // namespace zarn::server
