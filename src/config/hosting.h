// Hosting configurations: the named sets of hosting choices the user keeps in "config.cfg" (a
// JSON array, stored scrambled with storedDataKey), one of them active. The active element's
// switches gate the listening sockets and the packet rules; its "preventItems" list the items
// players may not use.
//
// Element 0 carries "selected", the index of the active element. On load a selection other than
// 0 applies only while somebody is signed in; a page save applies the page's choice at once.
// Main queue only.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/bridge.h"
#include "platform/documents.h"
#include "platform/settings.h"

namespace zarn::config {

inline constexpr std::string_view kHostingConfigFile = "config.cfg";

// The identifier of the signed-in person, or nothing while nobody is signed in.
using SignedInPerson = std::function<std::optional<std::string>()>;

// The switches of the active configuration (all off when there is none).
struct HostingSwitches {
  bool internetOn = false;
  bool localBTOn = false;
  bool localWiFiOn = false;
  bool adventureModeBreakOn = false;
  bool adventureModePlaceOn = false;

  bool operator==(const HostingSwitches&) const = default;
};

// The built-in default: two configurations ("Default (Local)" selected, "Default (Internet)"),
// each with the fourteen prevented items.
nlohmann::json defaultHostingConfigs();

class HostingConfigs {
 public:
  HostingConfigs(platform::Settings& settings, platform::Documents& documents, platform::ScriptSink& script,
                 SignedInPerson signedIn = {});

  // "loadHostingConfig" and "saveHostingConfig".
  void registerCommands(platform::CommandRouter& router);

  // Loads "config.cfg" (the default when it cannot be read) and applies the active element.
  // With a callback id the page gets the configurations' text.
  void loadHostingConfig(std::optional<std::int64_t> callbackId = std::nullopt);
  // The page's save: stores the page's text as sent, then applies it. Without a text argument
  // nothing is written or changed.
  void saveHostingConfig(const platform::BridgeCommand& command);
  // Writes the configurations in memory (after they were edited natively); nothing when there
  // are none.
  void saveHostingConfig();

  void setSignedInPerson(SignedInPerson signedIn) { signedIn_ = std::move(signedIn); }
  // Told after each change of the switches in force (by a load or a save), with those before it.
  void onSwitchesChanged(std::function<void(const HostingSwitches& before)> listener) {
    switchesChanged_ = std::move(listener);
  }

  // The parsed array, or nothing when the text was not a JSON array. Editable by the sign-in
  // code, which prunes "hostedFriends" and then calls saveHostingConfig().
  std::optional<nlohmann::json>& hostingConfigs() { return hostingConfigs_; }
  const std::optional<nlohmann::json>& hostingConfigs() const { return hostingConfigs_; }
  std::size_t hostingConfigIndex() const { return hostingConfigIndex_; }
  // The active element, or nullptr.
  const nlohmann::json* currentHostingConfig() const;

  const HostingSwitches& switches() const { return switches_; }
  bool internetOn() const { return switches_.internetOn; }
  bool localBTOn() const { return switches_.localBTOn; }
  bool localWiFiOn() const { return switches_.localWiFiOn; }
  bool adventureModeBreakOn() const { return switches_.adventureModeBreakOn; }
  bool adventureModePlaceOn() const { return switches_.adventureModePlaceOn; }
  // The active element's "preventItems" (an empty array when missing or not an array).
  const nlohmann::json& preventItems() const;

 private:
  void select(std::size_t index);
  bool signedIn() const;
  std::string key();

  platform::Settings& settings_;
  platform::Documents& documents_;
  platform::ScriptSink& script_;
  SignedInPerson signedIn_;

  std::optional<nlohmann::json> hostingConfigs_;
  std::size_t hostingConfigIndex_ = 0;
  HostingSwitches switches_;
  std::function<void(const HostingSwitches& before)> switchesChanged_;
};

}  // namespace zarn::config
