// The objects the in-game server and the relay share from program start to its end, made once by
// initializeModule() before the main loop runs and before any other thread exists (so making them
// needs no lock). main() calls it and hands the result to the Core; test fixtures call it too.
// Nothing relies on static constructor order.
//
// The members are declared, and therefore made, in this order: btLock, voiceControlPayload,
// srvDelimiter, voiceRxLock, dropPlaceholder, permissionGroups, effectTable, enchantmentTable,
// itemTable. The locks, the byte constants and the catalogue tables never change afterwards;
// permissionGroups and dropPlaceholder are modifiable by their owners only.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "server/catalogue.h"
#include "server/permissions.h"
#include "util/bytes.h"

namespace zarn::server {

struct ModuleObjects {
  // Guards the peer-to-peer service and pair lists, which the DNS-SD replies and the relay touch.
  std::mutex btLock;
  // The one-byte payload of the voice-control messages: 00.
  const util::Bytes voiceControlPayload{0x00};
  // The separator of a received relay message: type | sender id | 01 | payload.
  const util::Bytes srvDelimiter{0x01};
  // Guards the per-player voice receive buffers, read on the audio thread.
  std::mutex voiceRxLock;
  // Stands in for a dropped packet inside a rebuilt frame: 85 03 00 00 00 00.
  util::Bytes dropPlaceholder{0x85, 0x03, 0x00, 0x00, 0x00, 0x00};
  // The three built-in groups; the permission store replaces them with the stored file's groups
  // when it can be read.
  PermissionGroups permissionGroups = builtInPermissionGroups();
  // The catalogue: effect names by potion meta, enchantment names by id, and the item table.
  const EffectTable effectTable = buildEffectTable();
  const EnchantmentTable enchantmentTable = buildEnchantmentTable();
  const ItemTable itemTable = buildItemTable();

  Catalogue catalogue() const { return Catalogue{itemTable, effectTable, enchantmentTable}; }
};

// Makes the objects above, in their declared order. Returned by value (guaranteed elision: the
// locks are neither copied nor moved).
ModuleObjects initializeModule();

}  // namespace zarn::server
