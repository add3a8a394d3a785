/*
 * Keeps the group table and its stored copy in step and answers the pages' questions about it. An
 * edit changes the table first, then writes it out whole, then answers; every handler answers its
 * callback once, even when an argument is missing. The store holds only references, so the table,
 * the documents and the script sink must outlive it.
 */
#include "server/permissions.h"

#include "util/utf8_case.h"

namespace zarn::server {

// The single space on each side keeps codes apart: " IN " is not found within " INO ", so the
// right to hide oneself does not follow from the other.
PermissionGroups builtInPermissionGroups() {
  return {
      {"Default", " L  I  C  MSG  CHAT  V  VL "},
      {"NonDestructive", " L  I  C  G  IN  MSG  CHAT  V  VL "},
      {"Full", " K  L  I  C  G  LO  IN  INO  KICK  BAN  UNBAN  MSG  CHAT  GM  V  VL "},
  };
}

// Returns a copy in the table's spelling, so "full" gives "Full", which can then be used as a key.
std::optional<std::string> findGroupIgnoringCase(const PermissionGroups& groups, std::string_view name) {
  for (const auto& [group, codes] : groups.entries())
    if (util::utf8EqualsIgnoringCase(group, name)) return group;
  return std::nullopt;
}

PermissionStore::PermissionStore(PermissionGroups& groups, const platform::Documents& documents,
                                 platform::ScriptSink& script)
    : groups_(groups), documents_(documents), script_(script) {}

void PermissionStore::loadPermissions() {
  const auto bytes = documents_.read(kPermissionsFile);
  auto stored = bytes ? parseTextMap(*bytes) : std::nullopt;
  if (!stored) {
    savePermissions();
    return;
  }
  // Replaces, does not merge: a built-in group absent from the file is gone afterwards.
  groups_ = std::move(*stored);
}

void PermissionStore::savePermissions() {
  documents_.write(kPermissionsFile, serializeTextMap(groups_));
}

// The handlers capture `this`, so the store must stay in place for as long as the router can call
// them.
void PermissionStore::registerCommands(platform::CommandRouter& router) {
  router.add("updatePermissionsGroup", [this](const auto& c) { updatePermissionsGroup(c); });
  router.add("getPermissionsGroup", [this](const auto& c) { getPermissionsGroup(c); });
  router.add("getPermissionGroups", [this](const auto& c) { getPermissionGroups(c); });
  router.add("hasPermissionGroup", [this](const auto& c) { hasPermissionGroup(c); });
  router.add("deletePermissionsGroup", [this](const auto& c) { deletePermissionsGroup(c); });
}

void PermissionStore::updatePermissionsGroup(const platform::BridgeCommand& command) {
  // A group needs both a name and its codes; a command missing either changes nothing.
  const auto name = command.arg(0);
  const auto codes = command.arg(1);
  if (name && codes) {
    groups_.set(*name, *codes);
    savePermissions();
  }
  script_.answerCommand(command.callbackId);
}

void PermissionStore::getPermissionsGroup(const platform::BridgeCommand& command) {
  const auto name = command.arg(0);
  const std::string* codes = name ? groups_.find(*name) : nullptr;
  // An unknown or missing name gets the default group's codes; the answer is empty only when that
  // group is gone too.
  if (!codes) codes = groups_.find(kDefaultGroup);
  script_.answerCommand(command.callbackId, codes ? std::optional<std::string>(*codes) : std::nullopt);
}

void PermissionStore::getPermissionGroups(const platform::BridgeCommand& command) {
  std::string names;
  bool first = true;
  for (const auto& [group, codes] : groups_.entries()) {
    // The default group is left out, so the built-in table answers "NonDestructive,Full".
    if (group == kDefaultGroup) continue;
    if (!first) names += ',';
    names += group;
    first = false;
  }
  script_.answerCommand(command.callbackId, names);
}

void PermissionStore::hasPermissionGroup(const platform::BridgeCommand& command) {
  const auto name = command.arg(0);
  const bool found = name && findGroupIgnoringCase(groups_, *name);
  script_.answerCommand(command.callbackId, found ? "YES" : "NO");
}

void PermissionStore::deletePermissionsGroup(const platform::BridgeCommand& command) {
  if (const auto name = command.arg(0)) groups_.erase(*name);
  savePermissions();
  script_.answerCommand(command.callbackId);
}

}  // namespace zarn::server
