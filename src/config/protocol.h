// The protocol configuration: how the system speaks to the local game.
//
// A configuration is a JSON object: "protocols" (entry names in the order they are tried),
// "TOPNEWS" (HTML news for the pages) and one object per entry name. One entry is active at a
// time; its switches and packet identifiers fill ProtocolPacketIds, its "handshake" list is the
// fake player's scripted login and its "other" object holds texts and switches read by the relay
// and the packet rules.
//
// Precedence: built-in copy < cache file ("tmp<version>.swp", scrambled with storedDataKey) <
// fresh download at every start. Everything here runs on the main queue except the fetch of the
// download, which runs on the HTTP client's worker and hands its result back to the main queue.
//
// Values of an unexpected JSON type count as missing: nothing here throws on outside input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge.h"
#include "platform/documents.h"
#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "platform/settings.h"

namespace zarn::config {

// The one-byte table filled from the active entry. Field names are the entry's keys.
// Flags are 1 only when the entry's value is exactly 1 (or true); every other byte is the low
// 8 bits of the entry's integer value; a missing key (or one of the wrong type) gives 0.
struct ProtocolPacketIds {
  std::uint8_t PACKET_ENCAP_IN_ON = 0;
  std::uint8_t PACKET_ENCAP_OUT_ON = 0;
  std::uint8_t ADVENTUREMODE_BY_PACKET = 0;
  std::uint8_t ADVENTUREMODE_BY_CUSTOM = 0;
  std::uint8_t PACKET_ENCAP_PACKET = 0;  // the wrapper byte

  std::uint8_t LOGIN_PACKET = 0;
  std::uint8_t PLAY_STATUS_PACKET = 0;
  std::uint8_t DISCONNECT_PACKET = 0;
  std::uint8_t BATCH_PACKET = 0;
  std::uint8_t TEXT_PACKET = 0;
  std::uint8_t SET_TIME_PACKET = 0;
  std::uint8_t START_GAME_PACKET = 0;
  std::uint8_t ADD_PLAYER_PACKET = 0;
  std::uint8_t REMOVE_PLAYER_PACKET = 0;
  std::uint8_t ADD_ENTITY_PACKET = 0;
  std::uint8_t REMOVE_ENTITY_PACKET = 0;
  std::uint8_t ADD_ITEM_ENTITY_PACKET = 0;
  std::uint8_t TAKE_ITEM_ENTITY_PACKET = 0;
  std::uint8_t MOVE_ENTITY_PACKET = 0;
  std::uint8_t MOVE_PLAYER_PACKET = 0;
  std::uint8_t REMOVE_BLOCK_PACKET = 0;
  std::uint8_t UPDATE_BLOCK_PACKET = 0;
  std::uint8_t ADD_PAINTING_PACKET = 0;
  std::uint8_t EXPLODE_PACKET = 0;
  std::uint8_t LEVEL_EVENT_PACKET = 0;
  std::uint8_t TILE_EVENT_PACKET = 0;
  std::uint8_t ENTITY_EVENT_PACKET = 0;
  std::uint8_t MOB_EFFECT_PACKET = 0;
  std::uint8_t UPDATE_ATTRIBUTES_PACKET = 0;
  std::uint8_t MOB_EQUIPMENT_PACKET = 0;
  std::uint8_t MOB_ARMOR_EQUIPMENT_PACKET = 0;
  std::uint8_t INTERACT_PACKET = 0;
  std::uint8_t USE_ITEM_PACKET = 0;
  std::uint8_t PLAYER_ACTION_PACKET = 0;
  std::uint8_t HURT_ARMOR_PACKET = 0;
  std::uint8_t SET_ENTITY_DATA_PACKET = 0;
  std::uint8_t SET_ENTITY_MOTION_PACKET = 0;
  std::uint8_t SET_ENTITY_LINK_PACKET = 0;
  std::uint8_t SET_HEALTH_PACKET = 0;
  std::uint8_t SET_SPAWN_POSITION_PACKET = 0;
  std::uint8_t ANIMATE_PACKET = 0;
  std::uint8_t RESPAWN_PACKET = 0;
  std::uint8_t DROP_ITEM_PACKET = 0;
  std::uint8_t CONTAINER_OPEN_PACKET = 0;
  std::uint8_t CONTAINER_CLOSE_PACKET = 0;
  std::uint8_t CONTAINER_SET_SLOT_PACKET = 0;
  std::uint8_t CONTAINER_SET_DATA_PACKET = 0;
  std::uint8_t CONTAINER_SET_CONTENT_PACKET = 0;
  std::uint8_t CRAFTING_DATA_PACKET = 0;
  std::uint8_t CRAFTING_EVENT_PACKET = 0;
  std::uint8_t ADVENTURE_SETTINGS_PACKET = 0;
  std::uint8_t TILE_ENTITY_DATA_PACKET = 0;
  std::uint8_t PLAYER_INPUT_PACKET = 0;
  std::uint8_t FULL_CHUNK_DATA_PACKET = 0;
  std::uint8_t SET_DIFFICULTY_PACKET = 0;
  std::uint8_t CHANGE_DIMENSION_PACKET = 0;
  std::uint8_t SET_PLAYER_GAMETYPE_PACKET = 0;
  std::uint8_t PLAYER_LIST_PACKET = 0;
  std::uint8_t TELEMETRY_EVENT_PACKET = 0;

  bool operator==(const ProtocolPacketIds&) const = default;
};

// One field of ProtocolPacketIds with the entry key it comes from, in table order.
struct PacketIdField {
  std::string_view key;
  std::uint8_t ProtocolPacketIds::*field;
  bool isFlag;
};
inline constexpr std::size_t kPacketIdFieldCount = 59;
const std::array<PacketIdField, kPacketIdFieldCount>& packetIdFields();

// Fills the table from one entry object (any other JSON value gives all zeros).
ProtocolPacketIds packetIdsFromEntry(const nlohmann::json& entry);

// One datagram of the fake player's login and the reply it waits for.
struct HandshakeStep {
  std::string data;     // hex text of the datagram (spaces allowed, either case)
  std::string waitfor;  // two upper-case hex digits of the awaited identifier, or "ACK"
  bool wait84 = false;  // the identifier is looked for among the inner packets of a data frame

  bool operator==(const HandshakeStep&) const = default;
};

// Bounds of a configuration, from what a login can use. The built-in configuration is 39 KB: one
// entry of 18 handshake steps, the longest step 2,928 hex digits, the longest "other" text 89
// characters and the news 477. Each bound leaves that room many times over; a configuration
// beyond any of them, downloaded or cached, is refused whole. Without them an answer that named one
// entry 300,000 times, or held megabytes of steps, held the main queue for tens of seconds and,
// cached, every later start with it.
//
// The text as downloaded or stored: about 25 entries of the built-in one's size. Reading 1 MiB of
// the densest JSON costs some 100 ms and 30 MB at most, once.
inline constexpr std::size_t kMaxConfigurationBytes = 1024 * 1024;
// Names in "protocols": one entry per generation of the game that the fake player may try.
inline constexpr std::size_t kMaxProtocols = 64;
// An entry name ("p43"), and a key of an entry's "other" object as the console names it.
inline constexpr std::size_t kMaxEntryNameLength = 64;
// Steps of one entry's "handshake" (a login has 18).
inline constexpr std::size_t kMaxHandshakeSteps = 64;
// A step's "data": one datagram (at most 1,492 bytes) as hex text, with room for spaces.
inline constexpr std::size_t kMaxStepDataLength = 8192;
// A step's "waitfor": two hex digits or "ACK".
inline constexpr std::size_t kMaxWaitforLength = 8;
// Each text of an entry's "other" object (welcome lines, spoken notices, versions).
inline constexpr std::size_t kMaxOtherTextLength = 1024;
// "TOPNEWS", the HTML news of the pages.
inline constexpr std::size_t kMaxNewsLength = 16 * 1024;

// Why a configuration cannot be taken, in words for the console.
struct ConfigurationFault {
  enum class Kind {
    unreadable,       // not JSON, or not a JSON object
    beyondBound,      // larger, longer or deeper than a bound above
    missingForLogin,  // without something the fake player's login needs
  };
  Kind kind = Kind::unreadable;
  std::string why;  // "entry \"p43\" has no \"handshake\" list", "it is nested too deeply (...)"
};

// What keeps a configuration from being taken; nothing when it holds what the fake player's login
// needs within the bounds above: a "protocols" list of entry names, and for each named entry an
// object with a non-empty "handshake" list of steps (each with "data" and "waitfor" texts) and an
// "other" object with the texts "pingFind", "pingNotFind" and "version" (not empty: the version
// is what the user is told of an update). Each entry is looked at once, however often it is
// named, and the cost is bounded by the size of what is taken.
std::optional<ConfigurationFault> configurationFault(const nlohmann::json& config);

// A configuration text (a download, or the decoded cache) read and checked: its size and nesting
// before it is parsed, then configurationFault. The configuration is an object when no fault is
// given.
struct ConfigurationText {
  nlohmann::json config;
  std::optional<ConfigurationFault> fault;
};
ConfigurationText readConfigurationText(std::string_view text);

// Reads an entry's "handshake" value; a step that is not an object, or whose "data"/"waitfor"
// are not texts, keeps those fields empty.
std::vector<HandshakeStep> handshakeStepsFromJson(const nlohmann::json& handshake);

// The protocol state of the running application: the configuration and the active entry's
// tables. Owned by the composition root; touched only on the main queue.
class ProtocolState {
 public:
  // `storedDataKey` decodes and encodes the cache (config/stored_data.h).
  ProtocolState(platform::Settings& settings, std::string storedDataKey, platform::Documents& documents,
                platform::ScriptSink& script, platform::HttpClient& http);
  ~ProtocolState();
  ProtocolState(const ProtocolState&) = delete;
  ProtocolState& operator=(const ProtocolState&) = delete;

  // Start-up, first stage: the built-in configuration, then the cache when it can be read. A cache
  // that cannot be read, lacks what a login needs or lies beyond the bounds is set aside as
  // "<cache>.invalid" (or the next free name, config/stored_data.h; said on the console, with the
  // reason) and the built-in configuration stays.
  void getFailsafeData();
  void loadData();
  // Writes the configuration to the cache of this version after removing every "*.swp" file.
  void saveData();
  void removeAllSwapFiles();

  // Selects the active entry (next: go on to the following one, wrapping) and loads its tables;
  // hands "TOPNEWS" to the page when the configuration has it.
  void loadProtocolConfig(bool next);

  // The "version" of the "other" object of the first named entry, if any.
  std::optional<std::string> firstEntryVersion() const;

  // Start-up, second stage: fetches a fresh configuration on the HTTP client's worker and applies
  // it on the main queue. A failed or unparsable download, one that lacks what a login needs or
  // one beyond the bounds changes nothing, is not cached, and the console says why.
  void startDownload(std::optional<std::string> rememberedVersion);
  // The main-queue half of the download (also used by tests): replaces, writes "data", applies,
  // caches and tells the user when the first entry's version changed.
  void applyDownload(nlohmann::json config, const std::string& text,
                     const std::optional<std::string>& rememberedVersion);

  // "<scheme>://<host>/<apiPathSegment>/data?v=<version>"
  std::string downloadUrl() const;
  // The configuration text of a finished fetch: nothing for a transport failure, a status other
  // than 200 or a body that is not ASCII.
  static std::optional<std::string> getDataFromDB(const platform::HttpResponse& response);
  // "tmp" + version + ".swp"
  std::string cacheFileName() const;
  // The application's short version (ZARN_APP_VERSION unless replaced, as tests of the cache of
  // another version do).
  const std::string& appVersion() const { return appVersion_; }
  void setAppVersion(std::string version) { appVersion_ = std::move(version); }

  const nlohmann::json& protocolConfig() const { return protocolConfig_; }
  void setProtocolConfig(nlohmann::json config);
  std::size_t protocolIndex() const { return protocolIndex_; }
  const ProtocolPacketIds& packetIds() const { return packetIds_; }
  const std::vector<HandshakeStep>& handshakeSteps() const { return handshakeSteps_; }
  // The active entry's "other" object (an empty object when missing).
  const nlohmann::json& protocolOther() const { return protocolOther_; }
  // A text of protocolOther(); nothing when missing or not a text.
  std::optional<std::string> otherText(std::string_view key) const;
  const std::optional<std::string>& peVersion() const { return peVersion_; }
  // The packet rules replace the version after the game refuses the fake player.
  void setPeVersion(std::optional<std::string> version) { peVersion_ = std::move(version); }
  const std::string& topNews() const { return topNews_; }

 private:
  platform::Settings& settings_;
  const std::string storedDataKey_;
  platform::Documents& documents_;
  platform::ScriptSink& script_;
  platform::HttpClient& http_;

  nlohmann::json protocolConfig_ = nlohmann::json::object();
  std::size_t protocolIndex_ = 0;
  ProtocolPacketIds packetIds_;
  std::vector<HandshakeStep> handshakeSteps_;
  nlohmann::json protocolOther_ = nlohmann::json::object();
  std::optional<std::string> peVersion_;
  std::string topNews_;
  std::string appVersion_ = ZARN_APP_VERSION;

  // Lets a download that finishes after this object is gone find nothing to apply to.
  std::shared_ptr<ProtocolState*> alive_;
};

}  // namespace zarn::config
