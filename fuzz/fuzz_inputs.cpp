// libFuzzer target for what reaches the program from outside as text: the page commands of the
// groups, the hosting configurations and the item catalogue, "config.cfg", the downloaded and the
// cached protocol configuration, the groups and ban list files, a player's file, a web-service
// answer, the settings file and the item argument of a give command. Nothing may crash, throw or
// hang on any of them.
//
// Input: | selector u8 | flags u8 | text... |
//   selector % 9 picks the reader; flags bit 0: somebody is signed in / the owner's file /
//   a caller's session; the flags' upper bits pick the page command.
//
// What does not depend on the input is made once for the whole run (the settings, the data
// folder, the built-in groups, the stored-data key, the built-in protocol configuration), so that
// a run spends its time in the readers. The objects that keep what they read (the stores, the
// router, the protocol state) are made anew for every input, so that no input sees what an
// earlier one left behind but the files of the folder, which every reader writes before it
// reads. The folder lies in /dev/shm where there is one: every write is synced, and a sync on a
// disk would cost more than the rest of an input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "account/web_request.h"
#include "config/builtin_config.h"
#include "config/hosting.h"
#include "config/protocol.h"
#include "config/stored_data.h"
#include "platform/bridge.h"
#include "platform/documents.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/manual_queue.h"
#include "platform/json_text.h"
#include "platform/settings.h"
#include "players/mc_player.h"
#include "server/ban_list.h"
#include "server/catalogue.h"
#include "server/give_checkers.h"
#include "server/permissions.h"
#include "server/player_data.h"

namespace {

using namespace zarn;

class NullScript final : public platform::ScriptSink {
 public:
  void evaluateScript(std::string) override {}
  void answerCommand(std::int64_t, std::optional<std::string>) override {}
};

constexpr const char* kActions[] = {
    "updatePermissionsGroup", "getPermissionsGroup", "getPermissionGroups", "hasPermissionGroup",
    "deletePermissionsGroup", "loadHostingConfig",   "saveHostingConfig",   "getItemData",
    "checkItemValid"};

const server::Catalogue& catalogue() {
  static const server::ItemTable items = server::buildItemTable();
  static const server::EffectTable effects = server::buildEffectTable();
  static const server::EnchantmentTable enchantments = server::buildEnchantmentTable();
  static const server::Catalogue tables{items, effects, enchantments};
  return tables;
}

// One data folder for the whole run (each reader writes the file it then reads), removed at exit.
std::filesystem::path folderBase() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

struct Folder {
  std::filesystem::path path = folderBase() / ("zarn-fuzz-inputs-" + std::to_string(::getpid()));
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& folder() {
  static const Folder dir;
  return dir.path;
}

struct World {
  platform::Settings settings{nlohmann::json{{"storedDataKey", "k3y0f41lowercaselettersanddigits123456789"}}};
  platform::Documents documents{folder()};
  NullScript script;
  platform::fake::ManualQueue queue;
  platform::fake::FakeHttpClient http;
  const server::PermissionGroups builtInGroups = server::builtInPermissionGroups();
  const std::string key = config::storedDataKey(settings, documents);
  // What ProtocolState::getFailsafeData would build for these settings.
  const nlohmann::json builtinProtocol =
      config::builtinProtocolConfig(config::loginIdentityFromSettings(settings));
};

World& world() {
  static World w;
  return w;
}

void pageCommand(World& w, std::uint8_t flags, std::string_view text) {
  platform::CommandRouter router;
  server::PermissionGroups groups = w.builtInGroups;
  server::PermissionStore permissions(groups, w.documents, w.script);
  config::HostingConfigs hosting(w.key, w.documents, w.script);
  permissions.registerCommands(router);
  hosting.registerCommands(router);
  server::registerCatalogueCommands(router, catalogue().items, w.script);
  platform::BridgeCommand command;
  command.callbackId = 1;
  command.action = kActions[(flags >> 1) % std::size(kActions)];
  auto args = platform::parseJsonText(text);
  if (args.is_array()) command.args = std::move(args);
  std::size_t tooLarge = 0;  // the bridge's second reading of a message it could not read
  if (args.is_discarded()) (void)platform::parseJsonTextNullingHugeNumbers(text, tooLarge);
  router.dispatch(command);
}

void hostingFile(World& w, bool signedIn, std::string_view text) {
  w.documents.write(config::kHostingConfigFile, config::odata(text, w.key));
  config::HostingConfigs hosting(w.key, w.documents, w.script, [signedIn]() -> std::optional<std::string> {
    if (signedIn) return "1234";
    return std::nullopt;
  });
  hosting.loadHostingConfig(1);
  for (const auto& item : hosting.preventItems()) (void)item.is_object();
  hosting.saveHostingConfig();
  // A text that did not decode was set aside: each input starts from a folder without it.
  w.documents.remove(std::string(config::kHostingConfigFile) + ".invalid");
}

// A text that is not a JSON object leaves the built-in configuration in place in both readers, and
// what follows then is the same for every such input: it stops after the reading.
void protocol(World& w, bool fromDownload, std::string_view text) {
  config::ProtocolState state(w.settings, w.key, w.documents, w.script, w.http);
  if (fromDownload) {
    const auto body =
        config::ProtocolState::getDataFromDB(platform::fake::FakeHttpClient::ok(std::string(text)));
    if (!body) return;
    auto parsed = platform::parseJsonText(*body);
    if (!parsed.is_object()) return;
    state.setProtocolConfig(w.builtinProtocol);
    state.applyDownload(std::move(parsed), *body, std::nullopt);
  } else {
    w.documents.write(state.cacheFileName(), config::odata(text, w.key));
    // What an earlier input set aside goes, so that this one's lands under the same name.
    w.documents.remove(state.cacheFileName() + ".invalid");
    if (!platform::parseJsonText(text).is_object()) {
      state.loadData();
      return;
    }
    state.setProtocolConfig(w.builtinProtocol);
    state.loadData();
    state.loadProtocolConfig(false);
    state.saveData();
  }
  state.loadProtocolConfig(true);
  (void)state.firstEntryVersion();
  (void)state.otherText("startTitle");
}

void storedLists(World& w, std::string_view text) {
  w.documents.write(server::kPermissionsFile, text);
  w.documents.write(server::kBanListFile, text);
  server::PermissionGroups groups = w.builtInGroups;
  server::PermissionStore(groups, w.documents, w.script).loadPermissions();
  server::BanList bans(w.documents);
  bans.loadBanList();
  for (const auto& [name, entry] : bans.entries().entries()) (void)server::bannedRelayId(entry);
}

void playerFile(World& w, bool owner, std::string_view text) {
  players::MCPlayer record;
  record.uname = "steve";
  record.clientID = "42";
  const std::string name = server::playerDataFileName(record, owner, 7);
  w.documents.write(name, config::odata(text, w.key));
  server::OwnerWorldSettings settings;
  server::PlayerDataStore(w.documents, w.key, w.builtInGroups).loadPlayerData(record, owner, 7, settings);
  // A text that did not decode was set aside: each input starts from a folder without it.
  w.documents.remove(name + ".invalid");
}

// The argument of ".g" as a player types it: its item field, then the whole list.
void giveArgument(std::string_view text) {
  server::GiveAnswers answers;
  (void)server::item_checker(catalogue(), server::splitFields(text, ',').front(), answers);
  (void)server::enchantment_checker(catalogue(), text, answers);
}

void settingsFile(std::string_view text) {
  const auto path = folder() / "settings.json";
  platform::writeFileAtomically(path, text);
  auto settings = platform::Settings::load(path);
  (void)settings.getString("webServiceHost");
  (void)settings.getInt("uiPort");
  (void)settings.getBool("x");
  (void)settings.describe("webServiceHost");
  settings.save();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[1];
  const bool bit = (flags & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  World& w = world();
  switch (data[0] % 9) {
    case 0:
      pageCommand(w, flags, text);
      break;
    case 1:
      hostingFile(w, bit, text);
      break;
    case 2:
      protocol(w, true, text);
      break;
    case 3:
      protocol(w, false, text);
      break;
    case 4:
      storedLists(w, text);
      break;
    case 5:
      playerFile(w, bit, text);
      break;
    case 6:
      (void)account::serverResponseDecision(platform::fake::FakeHttpClient::ok(std::string(text)), bit);
      break;
    case 7:
      settingsFile(text);
      break;
    default:
      giveArgument(text);
      break;
  }
  return 0;
}
