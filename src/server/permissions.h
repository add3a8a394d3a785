// Permission groups: which chat commands a player of a group may use.
//
// A group's codes are a text in which every code stands with one space before and one after,
// so neighbours are two spaces apart (" L  I  C  MSG "); a code is granted when the text holds it
// with its two spaces. The table lives for the whole run (the module initialiser makes it with the
// built-in groups), is replaced from the "permissions" file at start-up and is edited by the
// pages. Main queue only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/bridge.h"
#include "platform/documents.h"
#include "server/text_map.h"

namespace zarn::server {

// Group name -> codes, in the table's order.
using PermissionGroups = TextMap;

inline constexpr std::string_view kPermissionsFile = "permissions";
inline constexpr std::string_view kDefaultGroup = "Default";

// "Default", "NonDestructive" and "Full", in that order.
PermissionGroups builtInPermissionGroups();

// The name of the first group that equals `name` ignoring letter case, as the table spells it.
std::optional<std::string> findGroupIgnoringCase(const PermissionGroups& groups, std::string_view name);

// The groups' file and the five page commands that edit them.
class PermissionStore {
 public:
  PermissionStore(PermissionGroups& groups, const platform::Documents& documents,
                  platform::ScriptSink& script);

  // Start-up: the file's groups replace the table. A missing file, or one that is not a JSON
  // object, keeps the table as it is and writes it. Members that are not texts are left out.
  void loadPermissions();
  // Compact JSON, replaced atomically; a failed write keeps the old file.
  void savePermissions();

  // "updatePermissionsGroup", "getPermissionsGroup", "getPermissionGroups", "hasPermissionGroup"
  // and "deletePermissionsGroup". The handlers keep references to this store.
  void registerCommands(platform::CommandRouter& router);

  PermissionGroups& groups() { return groups_; }
  const PermissionGroups& groups() const { return groups_; }

 private:
  void updatePermissionsGroup(const platform::BridgeCommand& command);
  void getPermissionsGroup(const platform::BridgeCommand& command);
  void getPermissionGroups(const platform::BridgeCommand& command);
  void hasPermissionGroup(const platform::BridgeCommand& command);
  void deletePermissionsGroup(const platform::BridgeCommand& command);

  PermissionGroups& groups_;
  const platform::Documents& documents_;
  platform::ScriptSink& script_;
};

}  // namespace zarn::server
