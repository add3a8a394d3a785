// Every reader of JSON from outside the program on a number no double can hold: each takes the
// whole text as bad input, as it takes a syntax error, and none lets an exception out. A plain
// number in the same place shows that each row reads the text at all. (The bridge's messages are
// read by the pages server, whose own test runs the same numbers.)
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "account/web_request.h"
#include "config/hosting.h"
#include "config/protocol.h"
#include "config/stored_data.h"
#include "platform/documents.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/recording_script_sink.h"
#include "platform/linux/oauth_sign_in.h"
#include "platform/settings.h"
#include "platform/temp_dir.h"
#include "players/player_game.h"
#include "server/permissions.h"
#include "server/player_data.h"
#include "server/text_map.h"

namespace zarn::app {
namespace {

using platform::fake::FakeHttpClient;

// What one reader run works on: a temporary folder of its own, the documents in it, and the
// settings. Members are built in the order declared, so dir has to stay above documents and
// settings above key. The key is read out of the settings, so a file that a row encodes with it
// matches what a reader built from the same Folder expects.
struct Folder {
  platform::test::TempDir dir;
  platform::Settings settings{nlohmann::json{{"storedDataKey", "k3y0f41lowercaselettersanddigits123456789"}}};
  platform::Documents documents{dir.path()};
  platform::fake::RecordingScriptSink script;
  std::string key = settings.getString(config::kStoredDataKeySetting);
};

// Whether the reader took the text with `number` in it as a readable document.
using Reader = std::function<bool(Folder&, const std::string& number)>;

// One reader under test; name only labels a failure through SCOPED_TRACE.
struct Row {
  const char* name;
  Reader read;
};

// Each row splices the number into the JSON as raw text, since a JSON value built in code could
// not carry one that no double holds. The number sits in a field the row never checks, so a false
// result means the text as a whole was refused.
const Row kReaders[] = {
    {"the settings file",
     [](Folder& f, const std::string& n) {
       const auto path = f.dir.path() / "settings.json";
       std::ofstream(path) << R"({"uiPort": 8080, "maxPlayers": )" + n + "}";
       const auto s = platform::Settings::load(path);
       // The absence of a reported problem is not enough: uiPort must also come back with the
       // file's value.
       return !s.loadProblem() && s.getInt("uiPort") == 8080;
     }},
    {"the hosting configurations",
     [](Folder& f, const std::string& n) {
       f.documents.write(
           config::kHostingConfigFile,
           config::odata(R"([{"selected": 0, "title": "t", "internet_on": )" + n + "}]", f.key));
       config::HostingConfigs hosting(f.key, f.documents, f.script);
       hosting.loadHostingConfig(std::nullopt);
       // A file that cannot be read is set aside and the built-in configurations apply.
       const auto& configs = hosting.hostingConfigs();
       // One configuration titled "t" can only be the file's own, which tells it from the built-in
       // ones.
       return configs && configs->size() == 1 && (*configs)[0]["title"] == "t";
     }},
    {"the stored protocol configuration",
     [](Folder& f, const std::string& n) {
       platform::fake::FakeHttpClient http;
       config::ProtocolState state(f.settings, f.key, f.documents, f.script, http);
       // The state names its own cache file, so it has to exist before the document is written.
       f.documents.write(
           state.cacheFileName(),
           config::odata(R"({"protocols": ["p"], "p": {"handshake": [{"data": "01", "waitfor": "1C"}], )"
                         R"("other": {"version": "9", "pingFind": "MCPE", "pingNotFind": "MCPE;;", "n": )" +
                             n + "}}}",
                         f.key));
       // The failsafe data goes in first, so that a refused file leaves some version other than
       // "9" to be seen.
       state.getFailsafeData();
       state.loadData();
       return state.firstEntryVersion() == "9";
     }},
    {"the downloaded protocol configuration",
     [](Folder& f, const std::string& n) {
       platform::fake::FakeHttpClient http;
       config::ProtocolState state(f.settings, f.key, f.documents, f.script, http);
       state.getFailsafeData();
       state.startDownload(std::nullopt);
       // The fake client holds the request until this line answers it. Index 0 is the first
       // request, and a true result shows that startDownload really made one.
       EXPECT_TRUE(http.complete(
           0, FakeHttpClient::ok(
                  R"({"protocols": ["p"], "p": {"handshake": [{"data": "01", "waitfor": "1C"}], )"
                  R"("other": {"version": "9", "pingFind": "MCPE", "pingNotFind": "MCPE;;", "n": )" +
                  n + "}}}")));
       // An accepted download has to take effect and also be kept as the document "data", which
       // the fresh folder did not hold before.
       return state.firstEntryVersion() == "9" && f.documents.read("data").has_value();
     }},
    {"the groups and ban list files",
     [](Folder&, const std::string& n) {
       return server::parseTextMap(R"({"Full": " K ", "x": )" + n + "}").has_value();
     }},
    {"a player's file",
     [](Folder& f, const std::string& n) {
       // The file name is derived from the record together with true and 7, so the same record and
       // values must go to loadPlayerData, or it would look for another file.
       players::PlayerGame record;
       record.uname = "steve";
       record.clientID = "42";
       f.documents.write(
           server::playerDataFileName(record, true, 7),
           config::odata(R"({"permissions": "Full", "gPositionLocked": "ON", "playerLimit": )" + n + "}",
                         f.key));
       server::OwnerWorldSettings owner;
       const auto groups = server::builtInPermissionGroups();
       // This holds for the unreadable numbers too, so the return value does not tell whether the
       // text was taken; only the fields checked below do.
       EXPECT_TRUE(
           server::PlayerDataStore(f.documents, f.key, groups).loadPlayerData(record, true, 7, owner));
       // One file feeds two objects: permissions land in the player's record, the position lock in
       // the owner's settings.
       return record.permissions == "Full" && owner.globalPositionLock;
     }},
    {"a web-service answer",
     [](Folder&, const std::string& n) {
       const auto d = account::serverResponseDecision(
           FakeHttpClient::ok(R"({"status": "OK", "data": "d", "count": )" + n + "}"), false);
       // The handler is called for a refused answer as well; what changes is the kind it is given.
       EXPECT_TRUE(d.callHandler);
       return d.callHandler && d.callHandler->kind == account::AnswerKind::ok;
     }},
    {"the sign-in provider's answer",
     [](Folder&, const std::string& n) {
       const auto tokens = platform::linux_impl::oauth::parseTokenAnswer(
           FakeHttpClient::ok(R"({"access_token": "at", "token_type": "Bearer", "expires_in": )" + n + "}"));
       return std::holds_alternative<platform::linux_impl::oauth::Tokens>(tokens);
     }},
};

TEST(JsonReaders, ANumberTooLargeToHoldIsBadInputForEveryReader) {
  // 7 followed by 399 zeros is 7e399, far above the largest double of about 1.8e308. Written
  // without an exponent, it tests a long integer literal beside the two exponent forms.
  const std::string digits400 = "7" + std::string(399, '0');
  for (const Row& row : kReaders) {
    SCOPED_TRACE(row.name);
    {
      Folder plain;
      EXPECT_TRUE(row.read(plain, "60"));
    }
    for (const std::string& number : {std::string("1e400"), std::string("-1e400"), digits400}) {
      SCOPED_TRACE(number.substr(0, 10));
      // A new folder for each number, so that no document from an earlier run can be read in place
      // of this one.
      Folder f;
      // Starts as true so that a reader that throws, and so never assigns it, fails the second
      // check as well.
      bool read = true;
      EXPECT_NO_THROW(read = row.read(f, number));
      EXPECT_FALSE(read);
    }
  }
}

}  // namespace
}  // namespace zarn::app
