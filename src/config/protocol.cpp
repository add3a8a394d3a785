/*
 * Checks, stores and activates the game's JSON configuration. Text from the cache or the web
 * service passes through one reader, which bounds its size and nesting, parses it and looks at
 * what the login needs; only text without a fault replaces the configuration in use. The built-in
 * copy goes in directly. Replacing the configuration does not touch the active entry's tables:
 * they are copies, rebuilt when loadProtocolConfig runs. At start-up the order is therefore
 * built-in copy, cache, loadProtocolConfig, then the download, which reloads the tables and
 * rewrites the cache itself.
 */
#include "config/protocol.h"

#include <algorithm>
#include <utility>

#include "config/builtin_config.h"
#include "config/stored_data.h"
#include "config/web_service.h"
#include "platform/json_text.h"
#include "util/log.h"
#include "util/text.h"

namespace zarn::config {
namespace {

// Fallback for an active entry without a usable "other" object. It keeps protocolOther_ an object
// in every case, so a lookup in it simply finds nothing.
const nlohmann::json kEmptyObject = nlohmann::json::object();

// obj[key] when obj is an object holding key, else nullptr.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer leads into obj and holds only while obj lives unchanged. A key whose value is JSON
  // null still gives a pointer, so presence and type are separate questions for the caller.
  return it == obj.end() ? nullptr : &*it;
}

// The integer value of a number or boolean (a fraction is cut off); nothing for any other type.
std::optional<std::int64_t> integerValue(const nlohmann::json* v) {
  // Takes the pointer from member() as it is, so a missing key and a wrong type end in the same
  // empty result. For example true gives 1, 7.9 gives 7, -7.9 gives -7 and the text "7" gives
  // nothing.
  if (v == nullptr) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Casting a double outside the 64-bit range is undefined, so the range is checked first, a
    // little inside the real limit of about 9.22e18. The test is written as a negation because
    // every comparison with NaN is false, which makes NaN fail it too.
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;  // NaN and out-of-range values
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Accepts null so that it can wrap member() directly. An empty text is a value here, different
// from a missing one; callers that need content must test for it themselves.
std::optional<std::string> textValue(const nlohmann::json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The entry names of "protocols" (a name that is not a text names no entry).
const nlohmann::json* protocolNames(const nlohmann::json& config) {
  const nlohmann::json* names = member(config, "protocols");
  // An empty list is returned as a list, not as nullptr, so callers still have to check its size
  // before they take the first name.
  return names != nullptr && names->is_array() ? names : nullptr;
}

// The texts of an entry's "other" object that the fake player's login and its welcome read.
constexpr std::array<std::string_view, 3> kLoginTexts = {"pingFind", "pingNotFind", "version"};

std::string inQuotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

ConfigurationFault lacking(std::string why) {
  return {ConfigurationFault::Kind::missingForLogin, std::move(why)};
}

// Builds the whole reason from its parts: "its "protocols" list names", 70, 64 and "entries"
// become "its "protocols" list names 70 entries, more than the 64 allowed". The first part must
// therefore end in a verb or preposition that a number can follow.
ConfigurationFault beyond(std::string what, std::size_t found, std::size_t bound, std::string_view unit) {
  return {ConfigurationFault::Kind::beyondBound, what + " " + std::to_string(found) + " " +
                                                     std::string(unit) + ", more than the " +
                                                     std::to_string(bound) + " allowed"};
}

// A name the configuration gives (an entry's, a key's), in quotes, as the console shows text from
// outside: the reasons below are console lines.
std::string shownName(std::string_view name) {
  return inQuotes(util::log::outside(name));
}

// One named entry: what the login needs, within the bounds of an entry.
std::optional<ConfigurationFault> entryFault(const nlohmann::json& config, const std::string& name) {
  // Every reason below starts with these words, so the console line tells which of several entries
  // is at fault. The first fault found ends the check.
  const std::string entryName = "entry " + shownName(name);
  const nlohmann::json* entry = member(config, name);
  if (entry == nullptr || !entry->is_object()) return lacking("it has no " + entryName);
  const nlohmann::json* handshake = member(*entry, "handshake");
  if (handshake == nullptr || !handshake->is_array() || handshake->empty())
    return lacking(entryName + " has no \"handshake\" list");
  // The count is checked before the loop, so an overlong list is refused without walking its
  // steps.
  if (handshake->size() > kMaxHandshakeSteps)
    return beyond(entryName + " has", handshake->size(), kMaxHandshakeSteps, "handshake steps");
  for (const nlohmann::json& step : *handshake) {
    // A step that is not an object needs no check of its own: member() finds nothing in it, and it
    // is refused as a step without texts.
    const auto data = textValue(member(step, "data"));
    const auto waitfor = textValue(member(step, "waitfor"));
    if (!data || !waitfor)
      return lacking(entryName + " has a handshake step without \"data\" and \"waitfor\" texts");
    if (data->size() > kMaxStepDataLength)
      return beyond(entryName + " has a handshake step whose \"data\" holds", data->size(),
                    kMaxStepDataLength, "characters");
    if (waitfor->size() > kMaxWaitforLength)
      return beyond(entryName + " has a handshake step whose \"waitfor\" holds", waitfor->size(),
                    kMaxWaitforLength, "characters");
  }
  const nlohmann::json* other = member(*entry, "other");
  if (other == nullptr || !other->is_object()) return lacking(entryName + " has no \"other\" settings");
  // Every text in "other" is bounded, including keys the login does not read, since the whole
  // object is copied when the entry becomes active. Values of other types pass here unmeasured;
  // only the size of the whole text limits them.
  for (const auto& [key, value] : other->items())
    if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxOtherTextLength)
      return beyond(entryName + " has an \"other\" text " + shownName(key) + " of",
                    value.get_ref<const std::string&>().size(), kMaxOtherTextLength, "characters");
  for (std::string_view key : kLoginTexts)
    if (!textValue(member(*other, key)))
      return lacking(entryName + " has no \"other\" text " + inQuotes(key));
  // Dereferencing is allowed only because the loop above has already shown that "version" is a
  // text. The two ping texts may be empty, the version may not.
  if (textValue(member(*other, "version"))->empty()) return lacking(entryName + " has an empty \"version\"");
  return std::nullopt;
}

}  // namespace

// Goes from cheap checks to costly ones: the object itself, the name list and its length, the
// news, then each named entry. One bad entry refuses the whole configuration, even if the others
// could be used. Objects that the list does not name are not looked at.
std::optional<ConfigurationFault> configurationFault(const nlohmann::json& config) {
  if (!config.is_object())
    return ConfigurationFault{ConfigurationFault::Kind::unreadable, "it is not a JSON object"};
  const nlohmann::json* names = protocolNames(config);
  if (names == nullptr || names->empty()) return lacking("it has no \"protocols\" list of entry names");
  if (names->size() > kMaxProtocols)
    return beyond("its \"protocols\" list names", names->size(), kMaxProtocols, "entries");
  // The news is optional: a missing one, or one that is not a text, is no fault, and
  // loadProtocolConfig treats both as no news.
  if (const nlohmann::json* news = member(config, "TOPNEWS"); news != nullptr && news->is_string()) {
    const std::size_t length = news->get_ref<const std::string&>().size();
    if (length > kMaxNewsLength) return beyond("its \"TOPNEWS\" holds", length, kMaxNewsLength, "characters");
  }
  // Each entry once, however often the list names it (at most kMaxProtocols names to compare).
  std::vector<std::string_view> looked;
  for (const nlohmann::json& name : *names) {
    if (!name.is_string()) return lacking("a name in its \"protocols\" list is not a text");
    const std::string& text = name.get_ref<const std::string&>();
    if (text.size() > kMaxEntryNameLength)
      return beyond("the entry name " + shownName(text) + " holds", text.size(), kMaxEntryNameLength,
                    "characters");
    // A repeated name is skipped, not refused. With the list "a", "b", "a" the entries a and b are
    // checked once each, while loadProtocolConfig still counts three positions.
    if (std::find(looked.begin(), looked.end(), text) != looked.end()) continue;
    looked.push_back(text);
    if (auto fault = entryFault(config, text)) return fault;
  }
  return std::nullopt;
}

// The order matters: size and nesting are measured on the raw text, so a text beyond those bounds
// is refused before a JSON tree is built from it. Callers must look at fault before they use
// config, because after a refusal config may be null or may hold the refused value.
ConfigurationText readConfigurationText(std::string_view text) {
  ConfigurationText read;
  if (text.size() > kMaxConfigurationBytes) {
    read.fault = beyond("it is", text.size(), kMaxConfigurationBytes, "bytes long");
    return read;
  }
  if (!platform::jsonDepthWithin(text, platform::kMaxJsonDepth)) {
    read.fault = ConfigurationFault{
        ConfigurationFault::Kind::beyondBound,
        "it is nested too deeply (more than " + std::to_string(platform::kMaxJsonDepth) + " levels)"};
    return read;
  }
  read.config = platform::parseJsonText(text);
  // A text that does not parse to an object has no branch of its own here; configurationFault
  // reports it as unreadable.
  read.fault = configurationFault(read.config);
  return read;
}

const std::array<PacketIdField, kPacketIdFieldCount>& packetIdFields() {
  // Built at the first call and shared afterwards. The count must match the rows: a surplus row
  // does not compile, but a missing one leaves a last element with an empty key and a null member
  // pointer, which packetIdsFromEntry would then work with. A new field needs its row and a higher
  // kPacketIdFieldCount.
  static const std::array<PacketIdField, kPacketIdFieldCount> kFields = {
      PacketIdField{"PACKET_ENCAP_IN_ON", &ProtocolPacketIds::PACKET_ENCAP_IN_ON, true},
      PacketIdField{"PACKET_ENCAP_OUT_ON", &ProtocolPacketIds::PACKET_ENCAP_OUT_ON, true},
      PacketIdField{"ADVENTUREMODE_BY_PACKET", &ProtocolPacketIds::ADVENTUREMODE_BY_PACKET, true},
      PacketIdField{"ADVENTUREMODE_BY_CUSTOM", &ProtocolPacketIds::ADVENTUREMODE_BY_CUSTOM, true},
      PacketIdField{"PACKET_ENCAP_PACKET", &ProtocolPacketIds::PACKET_ENCAP_PACKET, false},
      PacketIdField{"LOGIN_PACKET", &ProtocolPacketIds::LOGIN_PACKET, false},
      PacketIdField{"PLAY_STATUS_PACKET", &ProtocolPacketIds::PLAY_STATUS_PACKET, false},
      PacketIdField{"DISCONNECT_PACKET", &ProtocolPacketIds::DISCONNECT_PACKET, false},
      PacketIdField{"BATCH_PACKET", &ProtocolPacketIds::BATCH_PACKET, false},
      PacketIdField{"TEXT_PACKET", &ProtocolPacketIds::TEXT_PACKET, false},
      PacketIdField{"SET_TIME_PACKET", &ProtocolPacketIds::SET_TIME_PACKET, false},
      PacketIdField{"START_GAME_PACKET", &ProtocolPacketIds::START_GAME_PACKET, false},
      PacketIdField{"ADD_PLAYER_PACKET", &ProtocolPacketIds::ADD_PLAYER_PACKET, false},
      PacketIdField{"REMOVE_PLAYER_PACKET", &ProtocolPacketIds::REMOVE_PLAYER_PACKET, false},
      PacketIdField{"ADD_ENTITY_PACKET", &ProtocolPacketIds::ADD_ENTITY_PACKET, false},
      PacketIdField{"REMOVE_ENTITY_PACKET", &ProtocolPacketIds::REMOVE_ENTITY_PACKET, false},
      PacketIdField{"ADD_ITEM_ENTITY_PACKET", &ProtocolPacketIds::ADD_ITEM_ENTITY_PACKET, false},
      PacketIdField{"TAKE_ITEM_ENTITY_PACKET", &ProtocolPacketIds::TAKE_ITEM_ENTITY_PACKET, false},
      PacketIdField{"MOVE_ENTITY_PACKET", &ProtocolPacketIds::MOVE_ENTITY_PACKET, false},
      PacketIdField{"MOVE_PLAYER_PACKET", &ProtocolPacketIds::MOVE_PLAYER_PACKET, false},
      PacketIdField{"REMOVE_BLOCK_PACKET", &ProtocolPacketIds::REMOVE_BLOCK_PACKET, false},
      PacketIdField{"UPDATE_BLOCK_PACKET", &ProtocolPacketIds::UPDATE_BLOCK_PACKET, false},
      PacketIdField{"ADD_PAINTING_PACKET", &ProtocolPacketIds::ADD_PAINTING_PACKET, false},
      PacketIdField{"EXPLODE_PACKET", &ProtocolPacketIds::EXPLODE_PACKET, false},
      PacketIdField{"LEVEL_EVENT_PACKET", &ProtocolPacketIds::LEVEL_EVENT_PACKET, false},
      PacketIdField{"TILE_EVENT_PACKET", &ProtocolPacketIds::TILE_EVENT_PACKET, false},
      PacketIdField{"ENTITY_EVENT_PACKET", &ProtocolPacketIds::ENTITY_EVENT_PACKET, false},
      PacketIdField{"MOB_EFFECT_PACKET", &ProtocolPacketIds::MOB_EFFECT_PACKET, false},
      PacketIdField{"UPDATE_ATTRIBUTES_PACKET", &ProtocolPacketIds::UPDATE_ATTRIBUTES_PACKET, false},
      PacketIdField{"MOB_EQUIPMENT_PACKET", &ProtocolPacketIds::MOB_EQUIPMENT_PACKET, false},
      PacketIdField{"MOB_ARMOR_EQUIPMENT_PACKET", &ProtocolPacketIds::MOB_ARMOR_EQUIPMENT_PACKET, false},
      PacketIdField{"INTERACT_PACKET", &ProtocolPacketIds::INTERACT_PACKET, false},
      PacketIdField{"USE_ITEM_PACKET", &ProtocolPacketIds::USE_ITEM_PACKET, false},
      PacketIdField{"PLAYER_ACTION_PACKET", &ProtocolPacketIds::PLAYER_ACTION_PACKET, false},
      PacketIdField{"HURT_ARMOR_PACKET", &ProtocolPacketIds::HURT_ARMOR_PACKET, false},
      PacketIdField{"SET_ENTITY_DATA_PACKET", &ProtocolPacketIds::SET_ENTITY_DATA_PACKET, false},
      PacketIdField{"SET_ENTITY_MOTION_PACKET", &ProtocolPacketIds::SET_ENTITY_MOTION_PACKET, false},
      PacketIdField{"SET_ENTITY_LINK_PACKET", &ProtocolPacketIds::SET_ENTITY_LINK_PACKET, false},
      PacketIdField{"SET_HEALTH_PACKET", &ProtocolPacketIds::SET_HEALTH_PACKET, false},
      PacketIdField{"SET_SPAWN_POSITION_PACKET", &ProtocolPacketIds::SET_SPAWN_POSITION_PACKET, false},
      PacketIdField{"ANIMATE_PACKET", &ProtocolPacketIds::ANIMATE_PACKET, false},
      PacketIdField{"RESPAWN_PACKET", &ProtocolPacketIds::RESPAWN_PACKET, false},
      PacketIdField{"DROP_ITEM_PACKET", &ProtocolPacketIds::DROP_ITEM_PACKET, false},
      PacketIdField{"CONTAINER_OPEN_PACKET", &ProtocolPacketIds::CONTAINER_OPEN_PACKET, false},
      PacketIdField{"CONTAINER_CLOSE_PACKET", &ProtocolPacketIds::CONTAINER_CLOSE_PACKET, false},
      PacketIdField{"CONTAINER_SET_SLOT_PACKET", &ProtocolPacketIds::CONTAINER_SET_SLOT_PACKET, false},
      PacketIdField{"CONTAINER_SET_DATA_PACKET", &ProtocolPacketIds::CONTAINER_SET_DATA_PACKET, false},
      PacketIdField{"CONTAINER_SET_CONTENT_PACKET", &ProtocolPacketIds::CONTAINER_SET_CONTENT_PACKET, false},
      PacketIdField{"CRAFTING_DATA_PACKET", &ProtocolPacketIds::CRAFTING_DATA_PACKET, false},
      PacketIdField{"CRAFTING_EVENT_PACKET", &ProtocolPacketIds::CRAFTING_EVENT_PACKET, false},
      PacketIdField{"ADVENTURE_SETTINGS_PACKET", &ProtocolPacketIds::ADVENTURE_SETTINGS_PACKET, false},
      PacketIdField{"TILE_ENTITY_DATA_PACKET", &ProtocolPacketIds::TILE_ENTITY_DATA_PACKET, false},
      PacketIdField{"PLAYER_INPUT_PACKET", &ProtocolPacketIds::PLAYER_INPUT_PACKET, false},
      PacketIdField{"FULL_CHUNK_DATA_PACKET", &ProtocolPacketIds::FULL_CHUNK_DATA_PACKET, false},
      PacketIdField{"SET_DIFFICULTY_PACKET", &ProtocolPacketIds::SET_DIFFICULTY_PACKET, false},
      PacketIdField{"CHANGE_DIMENSION_PACKET", &ProtocolPacketIds::CHANGE_DIMENSION_PACKET, false},
      PacketIdField{"SET_PLAYER_GAMETYPE_PACKET", &ProtocolPacketIds::SET_PLAYER_GAMETYPE_PACKET, false},
      PacketIdField{"PLAYER_LIST_PACKET", &ProtocolPacketIds::PLAYER_LIST_PACKET, false},
      PacketIdField{"TELEMETRY_EVENT_PACKET", &ProtocolPacketIds::TELEMETRY_EVENT_PACKET, false},
  };
  return kFields;
}

// Starts from a table of zeros and overwrites only fields whose key has a usable value. Nothing
// carries over from the entry that was active before.
ProtocolPacketIds packetIdsFromEntry(const nlohmann::json& entry) {
  ProtocolPacketIds ids;
  for (const PacketIdField& f : packetIdFields()) {
    const auto value = integerValue(member(entry, f.key));
    if (!value) continue;
    // A flag is compared, not cut to a byte: 2 gives 0, while true arrives here as 1 and gives 1.
    // For the other fields only the low 8 bits stay, so 398 becomes 142 and -1 becomes 255.
    if (f.isFlag)
      ids.*f.field = *value == 1 ? 1 : 0;
    else
      ids.*f.field = static_cast<std::uint8_t>(*value & 0xFF);
  }
  return ids;
}

// Keeps one step per list element, even for malformed ones, so positions match the list. It has to
// be lenient because the built-in configuration and setProtocolConfig do not pass through
// configurationFault.
std::vector<HandshakeStep> handshakeStepsFromJson(const nlohmann::json& handshake) {
  std::vector<HandshakeStep> steps;
  if (!handshake.is_array()) return steps;
  steps.reserve(handshake.size());
  for (const nlohmann::json& s : handshake) {
    HandshakeStep step;
    step.data = textValue(member(s, "data")).value_or("");
    step.waitfor = textValue(member(s, "waitfor")).value_or("");
    // The presence of the key decides, not its value: "wait84" with 0 or null also sets the flag.
    step.wait84 = member(s, "wait84") != nullptr;
    steps.push_back(std::move(step));
  }
  return steps;
}

// The four services are kept as references and must outlive this object. alive_ holds a small
// shared slot with the address of this object, which download callbacks use in place of a bare
// pointer.
ProtocolState::ProtocolState(platform::Settings& settings, std::string storedDataKey,
                             platform::Documents& documents, platform::ScriptSink& script,
                             platform::HttpClient& http)
    : settings_(settings),
      storedDataKey_(std::move(storedDataKey)),
      documents_(documents),
      script_(script),
      http_(http),
      alive_(std::make_shared<ProtocolState*>(this)) {}

// Clears the slot before the members go, so a callback that still holds it sees null and not the
// address of a destroyed object.
ProtocolState::~ProtocolState() {
  *alive_ = nullptr;
}

// Replaces the configuration without a check and leaves index and tables alone; loadProtocolConfig
// has to follow before the entry is usable.
void ProtocolState::getFailsafeData() {
  protocolConfig_ = builtinProtocolConfig(loginIdentityFromSettings(settings_));
}

// Expects getFailsafeData to have run, since each failure path simply keeps the configuration
// already in place. A missing cache returns without a message, as on a first start.
void ProtocolState::loadData() {
  const std::string name = cacheFileName();
  const auto stored = documents_.read(name);
  if (!stored) return;
  // The stored encoding keeps the length, so an oversized cache is refused before it is decoded.
  ConfigurationText read;
  // The encoded text may be handed to the reader here because the reader tests the size first and
  // returns before parsing. Both places must keep using the same bound, or encoded text would be
  // parsed as JSON.
  if (stored->size() > kMaxConfigurationBytes)
    read.fault = readConfigurationText(*stored).fault;  // refused on its size alone
  else
    read = readConfigurationText(odata(*stored, storedDataKey_));
  if (!read.fault) {
    protocolConfig_ = std::move(read.config);
    return;
  }
  const std::string why = read.fault->kind == ConfigurationFault::Kind::unreadable
                              ? "it cannot be read as a configuration"
                              : read.fault->why;
  // Kept for a look, out of the way of the next start.
  const auto aside = setAside(documents_, name, *stored);
  util::log::warn("the stored game configuration " + name + " is not used: " + why + ". " +
                  (aside ? "It is set aside as " + *aside : std::string("It cannot be set aside")) +
                  "; the built-in configuration is in use");
}

// Matches by suffix alone, so caches written by other application versions go as well, along with
// the current one.
void ProtocolState::removeAllSwapFiles() {
  static constexpr std::string_view kSuffix = ".swp";
  for (const std::string& name : documents_.list())
    if (name.ends_with(kSuffix)) documents_.remove(name);  // one that cannot go stays
}

// Removal has to come before the write: the new cache ends in ".swp" too and would otherwise be
// deleted at once.
void ProtocolState::saveData() {
  removeAllSwapFiles();
  const std::string text = platform::jsonText(protocolConfig_);
  documents_.write(cacheFileName(), odata(text, storedDataKey_));
}

// Turns anything that is not an object into an empty one, so protocolConfig_ stays an object. The
// content is not checked; outside text must go through readConfigurationText first.
void ProtocolState::setProtocolConfig(nlohmann::json config) {
  protocolConfig_ = config.is_object() ? std::move(config) : nlohmann::json::object();
}

// Can be called at any time after the configuration changed. Every table is replaced or emptied,
// even when no entry is found, so values of two entries never mix.
void ProtocolState::loadProtocolConfig(bool next) {
  const nlohmann::json* names = protocolNames(protocolConfig_);
  const std::size_t count = names != nullptr ? names->size() : 0;
  if (next) ++protocolIndex_;
  // Does the wrapping and also repairs an index left over from a longer list. With two names,
  // index 1 and next set, the index becomes 2 and returns to 0; with no names it is 0 as well.
  if (protocolIndex_ >= count) protocolIndex_ = 0;

  const nlohmann::json* entry = nullptr;
  if (count > 0) {
    if (auto name = textValue(&(*names)[protocolIndex_])) entry = member(protocolConfig_, *name);
  }
  // Needed before the value() call below, which throws on anything but an object.
  if (entry != nullptr && !entry->is_object()) entry = nullptr;

  // A missing "handshake" gives JSON null, which handshakeStepsFromJson turns into an empty list.
  handshakeSteps_ = entry != nullptr ? handshakeStepsFromJson(entry->value("handshake", nlohmann::json()))
                                     : std::vector<HandshakeStep>{};
  const nlohmann::json* other = entry != nullptr ? member(*entry, "other") : nullptr;
  protocolOther_ = other != nullptr && other->is_object() ? *other : kEmptyObject;
  // Takes the version afresh on each load, so one set through setPeVersion lasts only until the
  // next call.
  peVersion_ = textValue(member(protocolOther_, "PEVersion"));

  if (auto news = textValue(member(protocolConfig_, "TOPNEWS"))) {
    topNews_ = std::move(*news);
    // The news lands inside a double-quoted JavaScript string, so it is escaped to keep quotes or
    // line breaks from ending that string. Without news no script runs, and only the stored copy
    // is cleared.
    script_.evaluateScript("updateTOPNEWS(\"" + util::js_escape(topNews_) + "\");");
  } else {
    topNews_.clear();
  }

  packetIds_ = entry != nullptr ? packetIdsFromEntry(*entry) : ProtocolPacketIds{};
}

// Looks at the first name in the list, not at the active index, so moving on to another entry does
// not look like an update.
std::optional<std::string> ProtocolState::firstEntryVersion() const {
  const nlohmann::json* names = protocolNames(protocolConfig_);
  if (names == nullptr || names->empty()) return std::nullopt;
  const auto name = textValue(&names->front());
  if (!name) return std::nullopt;
  const nlohmann::json* entry = member(protocolConfig_, *name);
  const nlohmann::json* other = entry != nullptr ? member(*entry, "other") : nullptr;
  return other != nullptr ? textValue(member(*other, "version")) : std::nullopt;
}

// Reads the copy made by the last loadProtocolConfig. After setProtocolConfig alone it still
// answers from the former entry.
std::optional<std::string> ProtocolState::otherText(std::string_view key) const {
  return textValue(member(protocolOther_, key));
}

// The version in the name separates the caches: version 1.2 reads and writes "tmp1.2.swp" and
// never picks up the cache of another version. The ending must stay the one removeAllSwapFiles
// looks for.
std::string ProtocolState::cacheFileName() const {
  return "tmp" + appVersion_ + ".swp";
}

std::string ProtocolState::downloadUrl() const {
  const WebService ws = webServiceFromSettings(settings_);
  return ws.origin() + "/" + ws.apiPathSegment + "/data?v=" + appVersion_;
}

std::optional<std::string> ProtocolState::getDataFromDB(const platform::HttpResponse& response) {
  if (!response.ok() || response.status != 200) return std::nullopt;
  // The cast is needed where char is signed: the byte 0xC3 would be -61 and slip under the limit,
  // but as unsigned it is 195 and is refused.
  for (char c : response.body)
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
  return response.body;
}

void ProtocolState::startDownload(std::optional<std::string> rememberedVersion) {
  platform::HttpRequest request;
  request.url = downloadUrl();
  // The callback gets a weak reference to the slot, so a pending download neither keeps the slot
  // alive nor touches a state that is gone.
  std::weak_ptr<ProtocolState*> alive = alive_;
  http_.get(std::move(request), [alive,
                                 remembered = std::move(rememberedVersion)](platform::HttpResponse response) {
    auto self = alive.lock();
    // Both tests count: the lock fails once the slot is released, and the null shows a destroyed
    // state while something else still holds the slot.
    if (!self || *self == nullptr) return;
    const auto text = getDataFromDB(response);
    if (!text) {
      // The causes are tested in the same order as in getDataFromDB, so the last one is left only
      // when transport and status were fine.
      const std::string why =
          !response.ok()
              ? util::log::outside(response.errorText.empty() ? response.error.message() : response.errorText)
          : response.status != 200 ? "HTTP status " + std::to_string(response.status)
                                   : "the answer is not ASCII text";
      util::log::warn("the game configuration could not be fetched from the web service (" + why +
                      "); the one in use stays");
      return;
    }
    ConfigurationText read = readConfigurationText(*text);
    if (read.fault) {
      // Each kind gets its own wording, and all of them return before applyDownload, so neither
      // the configuration nor the cache is touched.
      switch (read.fault->kind) {
        case ConfigurationFault::Kind::unreadable:
          util::log::warn(
              "the game configuration could not be fetched from the web service (the answer is not a JSON "
              "object (cut short?)); the one in use stays");
          break;
        case ConfigurationFault::Kind::beyondBound:
          util::log::warn("the game configuration from the web service is refused: " + read.fault->why +
                          "; the one in use stays");
          break;
        case ConfigurationFault::Kind::missingForLogin:
          util::log::warn("the game configuration from the web service is refused: " + read.fault->why +
                          ", which the fake player's login needs; the one in use stays");
          break;
      }
      return;
    }
    (*self)->applyDownload(std::move(read.config), *text, remembered);
    util::log::info("the game configuration from the web service is in use (version " +
                    util::log::outside((*self)->firstEntryVersion().value_or("unknown")) + ")");
  });
}

void ProtocolState::applyDownload(nlohmann::json config, const std::string& text,
                                  const std::optional<std::string>& rememberedVersion) {
  // The new configuration must be in place first, because loadProtocolConfig builds the tables
  // from it and saveData writes it out. The index is kept, so the same position stays active if
  // the new list is long enough.
  setProtocolConfig(std::move(config));
  // Stores the text exactly as it was downloaded, without the encoding that saveData applies to
  // the cache.
  documents_.write("data", text);
  loadProtocolConfig(false);
  saveData();
  const auto version = firstEntryVersion();
  // A missing remembered version always counts as a change.
  if (!rememberedVersion || version != rememberedVersion) {
    const std::string message =
        "Your Zarn PE configuration has been upgraded to " + version.value_or("") + ".";
    script_.evaluateScript("showAlert('Configuration Updated.', '" + util::js_escape(message) + "')");
  }
}

}  // namespace zarn::config
