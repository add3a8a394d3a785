// The catalogue's tables, made once for the whole test program.
#pragma once

#include "server/catalogue.h"

namespace zarn::server::testing {

inline const Catalogue& testCatalogue() {
  static const ItemTable items = buildItemTable();
  static const EffectTable effects = buildEffectTable();
  static const EnchantmentTable enchantments = buildEnchantmentTable();
  static const Catalogue catalogue{items, effects, enchantments};
  return catalogue;
}

}  // namespace zarn::server::testing
