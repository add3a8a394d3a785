// Hosting configurations: the named sets of hosting choices the user keeps in "config.cfg" (a
// JSON array, stored scrambled with the stored-data key), one of them in force. The switches of
// the one in force gate the listening sockets and the packet rules; its "preventItems" list the
// items players may not use.
//
// Element 0 carries "selected", the index of the chosen element. The chosen configuration is in
// force, except one that hosts over the Internet ("internet_on") while nobody is signed in: that
// one waits for a sign-in, and the first configuration applies meanwhile. So which one is in force
// follows the choice and the sign-in alone: reading the file again (the page opening Hosting, the
// friends refresh after a sign-in) never changes it by itself, and a sign-out brings the first
// configuration back only in place of one that needs the sign-in. The console says which one is
// in force at start and at every change, and why; the page reads the same from inForceStatus().
// Main queue only.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/bridge.h"
#include "platform/documents.h"

namespace zarn::config {

inline constexpr std::string_view kHostingConfigFile = "config.cfg";

// The identifier of the signed-in person, or nothing while nobody is signed in.
using SignedInPerson = std::function<std::optional<std::string>()>;

// The switches of the configuration in force (all off when there is none).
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
  // `storedDataKey` decodes and encodes "config.cfg" (config/stored_data.h).
  HostingConfigs(std::string storedDataKey, platform::Documents& documents, platform::ScriptSink& script,
                 SignedInPerson signedIn = {});

  // "loadHostingConfig" and "saveHostingConfig".
  void registerCommands(platform::CommandRouter& router);

  // Loads "config.cfg" (the default when it is missing; one that cannot be decoded is set aside
  // first) and applies the rule above. With a callback id the page gets the configurations' text
  // as stored, its "selected" the chosen one. After a save the file could not take, the
  // configurations in memory stay: the file is not what is in force.
  void loadHostingConfig(std::optional<std::int64_t> callbackId = std::nullopt);
  // The page's save: stores the page's text as sent, then applies it. Without a text argument
  // nothing is written or changed.
  void saveHostingConfig(const platform::BridgeCommand& command);
  // Writes the configurations in memory (after they were edited natively); nothing when there
  // are none.
  void saveHostingConfig();

  void setSignedInPerson(SignedInPerson signedIn) { signedIn_ = std::move(signedIn); }
  // Told after each change of the switches in force, with those before it: whatever changed what
  // is in force (the first load, a page save, a sign-in or sign-out for a chosen configuration that
  // needs it), after the console line that says so. A load that changes nothing tells nothing.
  void onSwitchesChanged(std::function<void(const HostingSwitches& before)> listener) {
    switchesChanged_ = std::move(listener);
  }
  // Somebody signed out (or in): a chosen configuration that needs the sign-in follows.
  void signInChanged();

  // The parsed array, or nothing when the text was not a JSON array. Editable by the sign-in
  // code, which prunes "hostedFriends" and then calls saveHostingConfig().
  std::optional<nlohmann::json>& hostingConfigs() { return hostingConfigs_; }
  const std::optional<nlohmann::json>& hostingConfigs() const { return hostingConfigs_; }
  // The index of the configuration in force.
  std::size_t hostingConfigIndex() const { return hostingConfigIndex_; }
  // The chosen one: element 0's "selected" when it names an element, else 0.
  std::size_t chosenIndex() const { return chosenIndex_; }
  // The chosen configuration hosts over the Internet and nobody is signed in: the first applies.
  bool waitsForSignIn() const { return waitsForSignIn_; }
  // The configuration in force, or nullptr.
  const nlohmann::json* currentHostingConfig() const;

  const HostingSwitches& switches() const { return switches_; }
  bool internetOn() const { return switches_.internetOn; }
  bool localBTOn() const { return switches_.localBTOn; }
  bool localWiFiOn() const { return switches_.localWiFiOn; }
  bool adventureModeBreakOn() const { return switches_.adventureModeBreakOn; }
  bool adventureModePlaceOn() const { return switches_.adventureModePlaceOn; }
  // The "preventItems" of the one in force (an empty array when missing or not an array).
  const nlohmann::json& preventItems() const;

  // What the page shows of it (the status's "hosting"):
  //   {"active": 0, "name": "Default (Local)", "chosen": 1, "chosenName": "Default (Internet)",
  //    "waitsForSignIn": true,
  //    "switches": {"localWiFi_on": true, "localBT_on": true, "internet_on": false,
  //                 "adventureMode_break_on": false, "adventureMode_place_on": false}}
  // "active" and "name" are null when none is in force, "chosen" and "chosenName" when there is
  // no configuration.
  nlohmann::json inForceStatus() const;

 private:
  // What the console last said is in force: the active one's description, and the name of the
  // chosen one while it waits for a sign-in.
  struct Told {
    std::string active;
    std::string waiting;
    bool operator==(const Told&) const = default;
  };

  // The rule: the chosen one, or the first while the chosen one waits for a sign-in; then the
  // console line when what is in force changed.
  void apply();
  void select(std::size_t index);
  void tell();
  bool signedIn() const;

  const std::string key_;
  platform::Documents& documents_;
  platform::ScriptSink& script_;
  SignedInPerson signedIn_;

  std::optional<nlohmann::json> hostingConfigs_;
  // The text the configurations in memory were read from or saved as: what the page gets.
  std::string text_;
  // False after a write of "config.cfg" failed, until one succeeds.
  bool fileHoldsMemory_ = true;
  std::size_t chosenIndex_ = 0;
  bool waitsForSignIn_ = false;
  std::size_t hostingConfigIndex_ = 0;
  HostingSwitches switches_;
  std::function<void(const HostingSwitches& before)> switchesChanged_;
  std::optional<Told> told_;
};

}  // namespace zarn::config
