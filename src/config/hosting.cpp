/*
 * Keeps the hosting configurations in memory, decides which one applies and answers the page's
 * load and save commands. Loading and saving replace the parsed array and the text the page gets,
 * then go through apply(), which works out the chosen index, lets select() refresh the cached
 * switches, lets tell() write the console line and finally calls the listener. A sign-in change
 * runs the same path without reading the file. told_ also serves as the sign that apply() has run
 * once, and fileHoldsMemory_ stops a reload from replacing a save that could not be written.
 */
#include "config/hosting.h"

#include "config/stored_data.h"
#include "platform/json_text.h"
#include "util/log.h"

namespace zarn::config {
namespace {

// preventItems() returns a reference, so its empty answer needs an object that outlives the call.
const nlohmann::json kEmptyArray = nlohmann::json::array();

// A switch is on when its integer value is not 0; a text or any other type counts as missing.
bool switchOn(const nlohmann::json* config, std::string_view key) {
  if (config == nullptr || !config->is_object()) return false;
  auto it = config->find(key);
  if (it == config->end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
  // 0.5 is off while 1.5 and -1.0 are on, the same as cutting off the fraction first.
  if (it->is_number_float()) {
    const double d = it->get<double>();
    return d <= -1.0 || d >= 1.0;  // the integer part is not 0
  }
  return false;
}

// Element 0's "selected" when it is a number; nothing when element 0 or the key is missing.
std::optional<std::int64_t> selectedOf(const std::optional<nlohmann::json>& configs) {
  // Nothing and an index out of range are different answers: both make apply() take element 0, but
  // loadHostingConfig() rewrites "selected" for the second alone.
  if (!configs || configs->empty() || !configs->front().is_object()) return std::nullopt;
  auto it = configs->front().find("selected");
  if (it == configs->front().end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() || it->is_number_float()) {
    // Converting a double beyond the range of int64 is undefined, so the bounds are tested first:
    // 1.9 gives 1, and 1e30 gives -1, which the callers treat as out of range.
    const double d = it->get<double>();
    return d > -1e18 && d < 1e18 ? static_cast<std::int64_t>(d) : -1;  // -1: names no element
  }
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return std::nullopt;
}

std::optional<nlohmann::json> parseArray(std::string_view text) {
  auto parsed = platform::parseJsonText(text);
  // Valid JSON of another kind, such as an object, is refused too, so the rest of the class can
  // index what it gets.
  if (!parsed.is_array()) return std::nullopt;
  return parsed;
}

std::string compact(const nlohmann::json& j) {
  return platform::jsonText(j);
}

// meta is either the text "all" or a number, hence the JSON type.
nlohmann::json preventItem(int id, nlohmann::json meta, const char* name, const char* image) {
  return {{"id", id}, {"meta", std::move(meta)}, {"name", name}, {"image", image}};
}

// A configuration's "name", or "" when it has none.
std::string nameOf(const nlohmann::json* config) {
  if (config == nullptr || !config->is_object()) return "";
  const auto name = config->find("name");
  return name != config->end() && name->is_string() ? name->get<std::string>() : "";
}

// The name as a console line shows it: the page that saved it may have been anybody's, so it is
// text from outside. The page gets the whole name (inForceStatus()).
std::string quotedName(const nlohmann::json* config) {
  return "\"" + util::log::outside(nameOf(config)) + "\"";
}

// The configuration in force as the console tells it: its name, where players come from, what
// they may not do.
std::string describeActive(const nlohmann::json* config) {
  if (config == nullptr || !config->is_object()) return "none";
  std::string text = quotedName(config) + " (";
  const auto on = [&](std::string_view key) { return switchOn(config, key) ? "on" : "off"; };
  text += std::string("on the network ") + on("localWiFi_on") + ", peer-to-peer " + on("localBT_on") +
          ", over the Internet " + on("internet_on");
  if (switchOn(config, "adventureMode_break_on")) text += "; players may not break blocks";
  if (switchOn(config, "adventureMode_place_on")) text += "; players may not place blocks";
  const auto items = config->find("preventItems");
  // A missing list, or one that is not an array, counts as 0 items. Just the number reaches the
  // description, so swapping one item for another leaves it the same.
  const std::size_t prevented = items != config->end() && items->is_array() ? items->size() : 0;
  return text + "; " + std::to_string(prevented) + (prevented == 1 ? " item" : " items") + " prevented)";
}

}  // namespace

nlohmann::json defaultHostingConfigs() {
  const nlohmann::json items = {
      preventItem(8, "all", "Water (All)", "img/8.png"),
      preventItem(9, "all", "Calm Water (All)", "img/9.png"),
      preventItem(10, "all", "Lava (All)", "img/10.png"),
      preventItem(11, "all", "Calm Lava (All)", "img/11.png"),
      preventItem(46, "all", "TNT (All)", "img/46.png"),
      preventItem(51, "all", "Fire (All)", "img/51.png"),
      preventItem(259, "all", "Flint And Steel (All)", "img/259.png"),
      preventItem(325, 8, "Bucket:Water", "img/325_8.png"),
      preventItem(325, 9, "Bucket:S Water", "img/325_9.png"),
      preventItem(325, 10, "Bucket:Lava", "img/325_10.png"),
      preventItem(325, 11, "Bucket:S Lava", "img/325_11.png"),
      preventItem(325, 46, "Bucket:TNT", "img/325_46.png"),
      preventItem(325, 51, "Bucket:Fire", "img/325_46.png"),  // shares the TNT bucket's picture
      preventItem(407, "all", "MinecartWithTNT (All)", "img/407.png"),
  };
  // The switches mix 0 and true; switchOn() accepts both. Each call copies the items, so the two
  // configurations can be edited apart.
  auto config = [&](bool internet, const char* name, const char* title) {
    return nlohmann::json{
        {"name", name},          {"adventureMode_break_on", 0}, {"adventureMode_place_on", 0},
        {"zarnPE_on", true},     {"internet_on", internet},     {"localBT_on", true},
        {"localWiFi_on", true},  {"hostingPublic", true},       {"hostingSurvival", true},
        {"title", title},        {"description", ""},           {"hostedFriends", nlohmann::json::object()},
        {"preventItems", items},
    };
  };
  nlohmann::json local = config(false, "Default (Local)", "");
  // Set on the first element alone, because selectedOf() looks nowhere else.
  local["selected"] = 0;
  nlohmann::json internet = config(true, "Default (Internet)", "Zarn PE Server");
  internet["configPlayerId"] = "default";
  return nlohmann::json::array({std::move(local), std::move(internet)});
}

// documents and script are kept as references and must outlive this object. Nothing is read here:
// until the first load or save there is no configuration and the switches are off.
HostingConfigs::HostingConfigs(std::string storedDataKey, platform::Documents& documents,
                               platform::ScriptSink& script, SignedInPerson signedIn)
    : key_(std::move(storedDataKey)),
      documents_(documents),
      script_(script),
      signedIn_(std::move(signedIn)) {}

// The handlers capture this, so the object must stay at its address for as long as the router can
// call them.
void HostingConfigs::registerCommands(platform::CommandRouter& router) {
  router.add("loadHostingConfig",
             [this](const platform::BridgeCommand& c) { loadHostingConfig(c.callbackId); });
  router.add("saveHostingConfig", [this](const platform::BridgeCommand& c) { saveHostingConfig(c); });
}

bool HostingConfigs::signedIn() const {
  // Without a callback nobody counts as signed in, and an empty identifier is treated the same
  // way.
  if (!signedIn_) return false;
  const auto id = signedIn_();
  return id && !id->empty();
}

void HostingConfigs::loadHostingConfig(std::optional<std::int64_t> callbackId) {
  // A save the file could not take is still what is in force: the file is older than it.
  if (fileHoldsMemory_ || !told_) {
    // Replacing the array invalidates pointers and references obtained earlier from
    // currentHostingConfig() and preventItems().
    StoredJson stored =
        readStoredJson(documents_, kHostingConfigFile, key_, "the stored hosting configurations",
                       "the built-in configurations apply until one is saved");
    if (stored.decoded) {
      text_ = std::move(stored.text);
      // Text that decodes but holds no array leaves no configuration in force; the page still gets
      // that text back.
      hostingConfigs_ = stored.value.is_array() ? std::optional(std::move(stored.value)) : std::nullopt;
      // A "selected" that names no element chooses the first, and the page is told so.
      if (const auto selected = selectedOf(hostingConfigs_);
          selected && (*selected < 0 || static_cast<std::size_t>(*selected) >= hostingConfigs_->size())) {
        (*hostingConfigs_)[0]["selected"] = 0;
        // The text must be rebuilt to match the corrected array. With two elements, a "selected"
        // of 5 or -1 becomes 0. The file is not rewritten here, so the correction is repeated at
        // each read until a save.
        text_ = compact(*hostingConfigs_);
      }
    } else {
      // The defaults are put in memory without being saved here.
      hostingConfigs_ = defaultHostingConfigs();
      text_ = compact(*hostingConfigs_);
    }
  }
  // Runs even when the file was not read again, so the sign-in is always looked at afresh. The
  // answer comes afterwards, when the new state is complete.
  apply();
  if (callbackId) script_.answerCommand(*callbackId, text_);
}

void HostingConfigs::saveHostingConfig(const platform::BridgeCommand& command) {
  // Without a text there is nothing to store: writing an empty file would lose every configuration.
  const auto text = command.arg(0);
  if (!text) {
    // The page is answered even though nothing was saved, so its callback does not stay open.
    script_.answerCommand(command.callbackId);
    return;
  }
  // The outcome is kept, not acted on: after a failed write the new text still takes effect below,
  // and loadHostingConfig() then leaves the file alone.
  fileHoldsMemory_ = documents_.write(kHostingConfigFile, odata(*text, key_));
  text_ = *text;
  // The text was stored before this check. If it is not an array, no configuration remains and
  // apply() turns the switches off.
  hostingConfigs_ = parseArray(*text);
  apply();
  script_.answerCommand(command.callbackId);
}

// Does not call apply(): the switches and the index in force stay as they were until the next
// load, page save or sign-in change. The text is rebuilt so that the page sees the edits.
void HostingConfigs::saveHostingConfig() {
  if (!hostingConfigs_) return;
  text_ = compact(*hostingConfigs_);
  fileHoldsMemory_ = documents_.write(kHostingConfigFile, odata(text_, key_));
}

void HostingConfigs::signInChanged() {
  // Before the first load or save there is nothing to choose from, and applying would report
  // "none".
  if (told_) apply();
}

void HostingConfigs::apply() {
  // A copy, because select() overwrites the switches and the listener needs the old ones.
  const HostingSwitches before = switches_;
  // Stays 0 when "selected" is missing, negative or too large. Any other value has been checked
  // against the array, so indexing with it below is valid.
  std::size_t chosen = 0;
  if (const auto selected = selectedOf(hostingConfigs_);
      selected && *selected >= 0 && static_cast<std::size_t>(*selected) < hostingConfigs_->size())
    chosen = static_cast<std::size_t>(*selected);
  // Kept apart from the index in force. With "selected" 1 on an Internet configuration and nobody
  // signed in, this is 1 while hostingConfigIndex_ is 0; after a sign-in both are 1. Element 0
  // never waits, even if it hosts over the Internet, since there is nothing to fall back to.
  chosenIndex_ = chosen;
  // Hosting over the Internet needs a signed-in person: until there is one, the first applies.
  waitsForSignIn_ = chosen != 0 && switchOn(&(*hostingConfigs_)[chosen], "internet_on") && !signedIn();
  select(waitsForSignIn_ ? 0 : chosen);
  // Must follow select(), because the description is taken from the configuration in force. A
  // change of name or prevented items can give a console line without reaching the listener, which
  // compares switches alone.
  tell();
  // The console has said what is in force; then what its switches change (a session's players).
  if (switchesChanged_ && switches_ != before) switchesChanged_(before);
}

void HostingConfigs::tell() {
  const std::optional<Told> before = told_;
  const Told now{describeActive(currentHostingConfig()),
                 waitsForSignIn_ ? quotedName(&(*hostingConfigs_)[chosenIndex_]) : std::string()};
  // Stored whether or not a line is written, since loadHostingConfig() and signInChanged() test it
  // for a first run.
  told_ = now;
  const std::string waiting = now.waiting.empty()
                                  ? std::string()
                                  : " until somebody signs in: the chosen one, " + now.waiting +
                                        ", hosts over the Internet, which needs a signed-in person";
  if (!before) {
    util::log::info("the active hosting configuration is " + now.active + waiting);
  } else if (*before == now) {
    return;
  } else if (before->active == now.active) {
    // The same configuration stays in force but the waiting changed. With no waiting left, the one
    // in force has itself become the chosen one, for instance when the page picks the first while
    // another was waiting.
    util::log::info("the active hosting configuration stays " + now.active +
                    (waiting.empty() ? ", now the chosen one" : waiting));
  } else {
    // The sign-in is given as the reason only if a configuration was waiting, none is now, and
    // somebody is signed in; a different choice made while signed out does not get these words.
    const bool signedInNow = !before->waiting.empty() && now.waiting.empty() && signedIn();
    util::log::info("the active hosting configuration is now " + now.active + waiting +
                    (signedInNow ? ", the chosen one, now that somebody is signed in" : "") + "; it was " +
                    before->active);
  }
}

nlohmann::json HostingConfigs::inForceStatus() const {
  const nlohmann::json* current = currentHostingConfig();
  // Tests for an empty array alone; chosenIndex_ comes from the last apply(), so code that edits
  // the array in between must keep that element.
  const bool any = hostingConfigs_ && !hostingConfigs_->empty();
  return {{"active", current ? nlohmann::json(hostingConfigIndex_) : nlohmann::json(nullptr)},
          {"name", current ? nlohmann::json(nameOf(current)) : nlohmann::json(nullptr)},
          {"chosen", any ? nlohmann::json(chosenIndex_) : nlohmann::json(nullptr)},
          {"chosenName",
           any ? nlohmann::json(nameOf(&(*hostingConfigs_)[chosenIndex_])) : nlohmann::json(nullptr)},
          {"waitsForSignIn", waitsForSignIn_},
          {"switches",
           {{"localWiFi_on", switches_.localWiFiOn},
            {"localBT_on", switches_.localBTOn},
            {"internet_on", switches_.internetOn},
            {"adventureMode_break_on", switches_.adventureModeBreakOn},
            {"adventureMode_place_on", switches_.adventureModePlaceOn}}}};
}

void HostingConfigs::select(std::size_t index) {
  // Set first, because currentHostingConfig() reads it. If there is none it gives nullptr, and
  // switchOn() then turns each switch off.
  hostingConfigIndex_ = index;
  const nlohmann::json* current = currentHostingConfig();
  switches_.internetOn = switchOn(current, "internet_on");
  switches_.localBTOn = switchOn(current, "localBT_on");
  switches_.localWiFiOn = switchOn(current, "localWiFi_on");
  switches_.adventureModeBreakOn = switchOn(current, "adventureMode_break_on");
  switches_.adventureModePlaceOn = switchOn(current, "adventureMode_place_on");
}

const nlohmann::json* HostingConfigs::currentHostingConfig() const {
  // Covers the empty array as well: index 0 is not below size 0.
  if (!hostingConfigs_ || hostingConfigIndex_ >= hostingConfigs_->size()) return nullptr;
  return &(*hostingConfigs_)[hostingConfigIndex_];
}

// The reference points into the array in memory; do not hold it across a load, a save or an edit.
const nlohmann::json& HostingConfigs::preventItems() const {
  const nlohmann::json* current = currentHostingConfig();
  if (current == nullptr || !current->is_object()) return kEmptyArray;
  auto it = current->find("preventItems");
  return it != current->end() && it->is_array() ? *it : kEmptyArray;
}

}  // namespace zarn::config
