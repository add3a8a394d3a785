/*
 * Checks the permission table and the ban list against real files in a temporary folder, so each
 * load and save is judged by the bytes on disk as well as by the table in memory. Page commands
 * take the whole route: the fixture dispatches them through a router, the store changes the shared
 * table and saves it, and the reply lands in a sink the test reads back. The plain tests at the
 * end need no files and cover the ban entry format and the group lookup.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/documents.h"
#include "server/ban_list.h"
#include "server/permissions.h"
#include "server_test_support.h"

namespace zarn::server {
namespace {

using testing::AnswerSink;
using testing::TempFolder;

// Compared byte for byte with the saved file, so the member order and the spaces around the codes
// matter.
constexpr const char* kBuiltInFile =
    R"({"Default":" L  I  C  MSG  CHAT  V  VL ","NonDestructive":" L  I  C  G  IN  MSG  CHAT  V  VL ",)"
    R"("Full":" K  L  I  C  G  LO  IN  INO  KICK  BAN  UNBAN  MSG  CHAT  GM  V  VL "})";

// Members are built in declaration order, so the folder, documents, sink and groups must stay
// above the store and ban list that are constructed from them.
class StoresTest : public ::testing::Test {
 protected:
  void writeFile(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a test loads it. Binary mode stops newline translation.
    std::ofstream(folder.data() / name, std::ios::binary) << bytes;
  }
  std::optional<std::string> file(std::string_view name) const { return documents.read(name); }

  // Runs one page command and returns its answer.
  AnswerSink::Answer command(const std::string& action, nlohmann::json args = nlohmann::json::array()) {
    platform::BridgeCommand c;
    c.callbackId = ++lastId;
    c.action = action;
    c.args = std::move(args);
    EXPECT_TRUE(router.dispatch(c)) << action;
    // Ids count up from 1 with each call, so the number of answers must equal the latest id. A
    // missing or doubled answer breaks this, and so would dispatching a command without this
    // helper.
    EXPECT_EQ(sink.answers.size(), static_cast<std::size_t>(lastId)) << action << " answered once";
    // The checks above don't stop the test, and calling back() on an empty list would be
    // undefined.
    return sink.answers.empty() ? AnswerSink::Answer{0, std::nullopt} : sink.answers.back();
  }

  TempFolder folder;
  platform::Documents documents{folder.data()};
  AnswerSink sink;
  platform::CommandRouter router;
  PermissionGroups groups = builtInPermissionGroups();
  PermissionStore store{groups, documents, sink};
  BanList banList{documents};
  std::int64_t lastId = 0;
};

TEST_F(StoresTest, FirstStartWritesBuiltInGroupsAndEmptyBanList) {
  store.loadPermissions();
  banList.loadBanList();
  EXPECT_EQ(file(kPermissionsFile), kBuiltInFile);
  EXPECT_EQ(file(kBanListFile), "{}");
  EXPECT_EQ(groups, builtInPermissionGroups());
  EXPECT_TRUE(banList.entries().empty());
}

TEST_F(StoresTest, StoredFilesReplaceTablesInTheirOrderKeepingOnlyTextMembers) {
  writeFile("permissions",
            R"({"Zeta":" K ","Builders":" G ","Count":5,"Nil":null,"Obj":{"a":"b"},"Default":" L "})");
  writeFile("banlist", R"({"00000000000000FF":"alex","0000000000000001":"bob,77","Bad":["x"],"Num":1.5})");
  store.loadPermissions();
  banList.loadBanList();
  EXPECT_EQ(groups, (PermissionGroups{{"Zeta", " K "}, {"Builders", " G "}, {"Default", " L "}}));
  EXPECT_EQ(banList.entries(), (TextMap{{"00000000000000FF", "alex"}, {"0000000000000001", "bob,77"}}));

  // A save keeps that order, so the next start sees the same table.
  store.savePermissions();
  // Starts empty, so a match can only come from the saved file.
  PermissionGroups reloaded;
  PermissionStore again{reloaded, documents, sink};
  again.loadPermissions();
  EXPECT_EQ(reloaded, groups);
}

TEST_F(StoresTest, FileThatIsNotAJsonObjectCountsAsMissing) {
  // An array, a bare string, a cut-off object, an empty file and raw bytes. The last needs its
  // length of 9 because the zero byte would otherwise end the string.
  for (const std::string& bad :
       std::vector<std::string>{"[1,2]", "\"text\"", "{\"a\":", "", std::string("\xFF\x00garbage", 9)}) {
    SCOPED_TRACE(bad);
    writeFile("permissions", bad);
    writeFile("banlist", bad);
    groups = builtInPermissionGroups();
    // This entry must vanish on load: a bad file empties the list instead of leaving old bans in
    // place.
    banList.entries().set("X", "stale");
    store.loadPermissions();
    banList.loadBanList();
    EXPECT_EQ(groups, builtInPermissionGroups());
    EXPECT_EQ(file(kPermissionsFile), kBuiltInFile);
    EXPECT_TRUE(banList.entries().empty());
    EXPECT_EQ(file(kBanListFile), "{}");
  }
}

TEST_F(StoresTest, BanEntryWithRawNameBytesStillSaves) {
  // A name taken raw from a login packet need not be valid UTF-8; the save must not fail.
  banList.entries().set("00000000000000AA", std::string("a\xFF"
                                                        "b"));
  banList.entries().set("00000000000000BB", "carl,99");
  banList.saveBanList();
  BanList reloaded{documents};
  reloaded.loadBanList();
  // The lone FF byte comes back as the three-byte replacement character U+FFFD, so such a name
  // doesn't survive a reload unchanged. The literal is split because "b" would otherwise be read
  // as part of the hex escape.
  EXPECT_EQ(reloaded.entries(), (TextMap{{"00000000000000AA",
                                          "a\xEF\xBF\xBD"
                                          "b"},
                                         {"00000000000000BB", "carl,99"}}));
}

TEST_F(StoresTest, PageCommands) {
  store.registerCommands(router);
  store.loadPermissions();

  // Exact names find their own codes; anything else, "default" included, gets Default's.
  EXPECT_EQ(command("getPermissionsGroup", {"Full"}).message, *groups.find("Full"));
  EXPECT_EQ(command("getPermissionsGroup", {"default"}).message, " L  I  C  MSG  CHAT  V  VL ");
  EXPECT_EQ(command("getPermissionsGroup").message, " L  I  C  MSG  CHAT  V  VL ");
  // The existence check ignores letter case.
  EXPECT_EQ(command("hasPermissionGroup", {"default"}).message, "YES");
  EXPECT_EQ(command("hasPermissionGroup", {"nONdESTRUCTIVE"}).message, "YES");
  EXPECT_EQ(command("hasPermissionGroup", {"Admins"}).message, "NO");
  EXPECT_EQ(command("hasPermissionGroup").message, "NO");
  // Default is left out of the list, and the rest follow table order.
  EXPECT_EQ(command("getPermissionGroups").message, "NonDestructive,Full");

  // Adding, changing and deleting groups saves the table each time.
  EXPECT_EQ(command("updatePermissionsGroup", {"Builders", " G  L "}).message, std::nullopt);
  EXPECT_EQ(command("updatePermissionsGroup", {"Full", " K "}).message, std::nullopt);
  // Changing Full keeps its place, while the new Builders goes to the end.
  EXPECT_EQ(command("getPermissionGroups").message, "NonDestructive,Full,Builders");
  EXPECT_EQ(file(kPermissionsFile), serializeTextMap(groups));
  EXPECT_EQ(*groups.find("Full"), " K ");

  command("updatePermissionsGroup", {"OnlyAName"});  // no codes: nothing changes
  EXPECT_FALSE(groups.contains("OnlyAName"));

  command("deletePermissionsGroup", {"builders"});  // exact name only
  EXPECT_TRUE(groups.contains("Builders"));
  command("deletePermissionsGroup", {"Default"});
  EXPECT_FALSE(groups.contains("Default"));
  EXPECT_EQ(file(kPermissionsFile), serializeTextMap(groups));
  // Same list as before, since Default was never part of it.
  EXPECT_EQ(command("getPermissionGroups").message, "NonDestructive,Full,Builders");
  // Without "Default" an unknown name has no codes to answer with.
  EXPECT_EQ(command("getPermissionsGroup", {"nobody"}).message, std::nullopt);
}

// The name is the first comma-separated field, and a relay id exists only when there are exactly
// two fields: "alex,1234" gives "1234", but "a,b,c" gives none. An empty entry still has one
// field, which is empty.
TEST(BanEntry, FieldsAndRelayIdentifier) {
  struct Case {
    std::string entry;
    std::vector<std::string_view> fields;
    std::string_view name;
    std::optional<std::string_view> relayId;
  };
  const Case cases[] = {
      {"alex", {"alex"}, "alex", std::nullopt},
      {"alex,1234", {"alex", "1234"}, "alex", "1234"},
      {"a,b,c", {"a", "b", "c"}, "a", std::nullopt},
      {",9", {"", "9"}, "", "9"},
      {"", {""}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(banEntryFields(c.entry), c.fields);
    EXPECT_EQ(bannedName(c.entry), c.name);
    EXPECT_EQ(bannedRelayId(c.entry), c.relayId);
  }
  EXPECT_EQ(makeBanEntry("alex", std::nullopt), "alex");
  EXPECT_EQ(makeBanEntry("alex", std::string("1234")), "alex,1234");
}

TEST(PermissionGroupsTable, BuiltInGroupsAndCaseInsensitiveLookup) {
  const auto groups = builtInPermissionGroups();
  // Stops the test on a wrong size, because the indexing below would run past the end.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups.entries()[0].first, "Default");
  EXPECT_EQ(groups.entries()[1].first, "NonDestructive");
  EXPECT_EQ(groups.entries()[2].first, "Full");
  EXPECT_EQ(*groups.find("NonDestructive"), " L  I  C  G  IN  MSG  CHAT  V  VL ");
  // The result is the stored spelling, not the one asked for, and only a whole name matches.
  EXPECT_EQ(findGroupIgnoringCase(groups, "full"), "Full");
  EXPECT_EQ(findGroupIgnoringCase(groups, "Fu"), std::nullopt);
}

}  // namespace
}  // namespace zarn::server
