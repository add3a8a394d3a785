#include "server/player_data.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/stored_data.h"
#include "platform/documents.h"
#include "server_test_support.h"
#include "util/log.h"

namespace zarn::server {
namespace {

using testing::TempFolder;

constexpr std::string_view kKey = "k3y0fforty0nelettersanddigits0123456789ab";

class PlayerDataTest : public ::testing::Test {
 protected:
  std::shared_ptr<players::MCPlayer> player(std::string uname, std::string clientID) {
    auto p = std::make_shared<players::MCPlayer>();
    p->uname = std::move(uname);
    p->clientID = std::move(clientID);
    p->permissions = "Default";
    return p;
  }
  void writeScrambled(const std::string& name, std::string_view json) {
    ASSERT_TRUE(documents.write(name, config::odata(json, kKey)));
  }
  std::optional<std::string> readUnscrambled(const std::string& name) {
    auto bytes = documents.read(name);
    return bytes ? std::optional(config::odata(*bytes, kKey)) : std::nullopt;
  }

  TempFolder folder;
  platform::Documents documents{folder.data()};
  PermissionGroups groups = builtInPermissionGroups();
  PlayerDataStore store{documents, std::string(kKey), groups};
};

TEST_F(PlayerDataTest, OwnerLockAndLimitRestoredPerWorldSeed) {
  auto owner = player("BOB", "");
  OwnerWorldSettings settings{true, 3};
  store.savePlayerData(*owner, true, 0x1234, settings);

  // The file is the compact JSON, scrambled: the plain text is not what is on disk.
  EXPECT_EQ(readUnscrambled("_00001234"),
            R"({"permissions":"Default","gPositionLocked":"ON","playerLimit":3})");
  EXPECT_NE(documents.read("_00001234"), readUnscrambled("_00001234"));

  OwnerWorldSettings loaded;
  EXPECT_TRUE(store.loadPlayerData(*owner, true, 0x1234, loaded));
  EXPECT_TRUE(loaded.globalPositionLock);
  EXPECT_EQ(loaded.playerJoinLimit, 3);

  // Another world has no file: nothing changes.
  OwnerWorldSettings other{false, 0};
  EXPECT_FALSE(store.loadPlayerData(*owner, true, 0x4321, other));
  EXPECT_FALSE(other.globalPositionLock);
  EXPECT_EQ(other.playerJoinLimit, 0);

  // A negative seed is named by its 32-bit two's complement.
  store.savePlayerData(*owner, true, -2, OwnerWorldSettings{false, 0});
  EXPECT_EQ(readUnscrambled("_FFFFFFFE"),
            R"({"permissions":"Default","gPositionLocked":"OFF","playerLimit":0})");
}

TEST_F(PlayerDataTest, PlayerGroupFollowsClientIdentifierAndExistingGroups) {
  auto alex = player("ALEX", "00000000000000AA");
  alex->permissions = "Full";
  OwnerWorldSettings untouched{true, 2};
  store.savePlayerData(*alex, false, 42, untouched);
  EXPECT_EQ(readUnscrambled("_ALEX00000000000000AA0000002A"), R"({"permissions":"Full"})");

  auto same = player("ALEX", "00000000000000AA");
  EXPECT_TRUE(store.loadPlayerData(*same, false, 42, untouched));
  EXPECT_EQ(same->permissions, "Full");
  EXPECT_TRUE(untouched.globalPositionLock);  // another player's file leaves the owner's settings
  EXPECT_EQ(untouched.playerJoinLimit, 2);

  // The same name from another device has no saved group.
  auto otherDevice = player("ALEX", "00000000000000BB");
  otherDevice->permissions = "NonDestructive";
  EXPECT_FALSE(store.loadPlayerData(*otherDevice, false, 42, untouched));
  EXPECT_EQ(otherDevice->permissions, "NonDestructive");

  // A group deleted since the file was written loads as "Default".
  groups.erase("Full");
  EXPECT_TRUE(store.loadPlayerData(*same, false, 42, untouched));
  EXPECT_EQ(same->permissions, "Default");
}

TEST_F(PlayerDataTest, NonAsciiGroupSurvivesTheScrambledFile) {
  // The scrambled bytes of non-ASCII text are not valid UTF-8; the file is still read back.
  groups.set("Строители", " G ");
  auto p = player("ЖЕНЯ", "0000000000000001");
  p->permissions = "Строители";
  OwnerWorldSettings none;
  store.savePlayerData(*p, false, 7, none);
  p->permissions = "Default";
  EXPECT_TRUE(store.loadPlayerData(*p, false, 7, none));
  EXPECT_EQ(p->permissions, "Строители");
}

TEST_F(PlayerDataTest, DamagedOrMistypedFilesGiveTheFallbacks) {
  struct Case {
    const char* json;
    std::string group;
    bool lock;
    std::int32_t limit;
  };
  const Case cases[] = {
      {"not json at all", "Default", false, 0},
      {"[1,2,3]", "Default", false, 0},
      {R"({"permissions":5,"gPositionLocked":true,"playerLimit":"3"})", "Default", false, 0},
      {R"({"permissions":"Full","gPositionLocked":"on","playerLimit":2.7})", "Full", false, 2},
      {R"({"permissions":"NonDestructive","gPositionLocked":"ON","playerLimit":1e12})", "NonDestructive",
       true, 2147483647},
      {R"({"playerLimit":-4})", "Default", false, -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeScrambled("_00000001", c.json);
    auto owner = player("BOB", "");
    owner->permissions = "Full";
    OwnerWorldSettings settings{true, 9};
    EXPECT_TRUE(store.loadPlayerData(*owner, true, 1, settings));
    EXPECT_EQ(owner->permissions, c.group);
    EXPECT_EQ(settings.globalPositionLock, c.lock);
    EXPECT_EQ(settings.playerJoinLimit, c.limit);
  }
}

// A file written with another installation's key (or damaged) does not decode: the player gets
// the fallbacks, and the file is set aside, so that the save at his leave writes a new one beside
// it and what it held can still be recovered with the old key.
TEST_F(PlayerDataTest, FileThatDoesNotDecodeIsSetAsideNotOverwritten) {
  const std::string otherKey = "an0therinstallati0nskey0f41lettersanddig";
  const std::string theirs = config::odata(std::string(R"({"permissions":"Full"})"), otherKey);
  ASSERT_TRUE(documents.write("_ALEX00000000000000AA0000002A", theirs));
  util::log::RecordingSink lines;
  util::log::ScopedSink scoped(lines.sink());

  auto alex = player("ALEX", "00000000000000AA");
  alex->permissions = "Full";
  OwnerWorldSettings none;
  EXPECT_TRUE(store.loadPlayerData(*alex, false, 42, none)) << "found, though it gave nothing";
  EXPECT_EQ(alex->permissions, "Default");
  EXPECT_EQ(documents.read("_ALEX00000000000000AA0000002A.invalid"), theirs);
  EXPECT_NE(lines.allText().find("a stored player file (_ALEX00000000000000AA0000002A) cannot be read with "
                                 "this installation's stored-data key"),
            std::string::npos)
      << lines.allText();
  EXPECT_NE(lines.allText().find("the player starts from the defaults"), std::string::npos);

  store.savePlayerData(*alex, false, 42, none);
  EXPECT_EQ(readUnscrambled("_ALEX00000000000000AA0000002A"), R"({"permissions":"Default"})");
  EXPECT_EQ(documents.read("_ALEX00000000000000AA0000002A.invalid"), theirs) << "never overwritten";
  EXPECT_TRUE(store.loadPlayerData(*alex, false, 42, none));
  EXPECT_EQ(documents.list().size(), 2u) << "a file that decodes stays where it is";
}

// The file's name holds the player's name, which is his to choose: the line shows it as text, cut
// to the console's bound (a name of 150 characters still makes a file name the folder takes).
TEST_F(PlayerDataTest, TheLineOfAFileSetAsideShowsThePlayersNameAsText) {
  auto alex = player("\x1b]0;OWNED\x07" + std::string(150, 'A'), "00000000000000AA");
  const std::string name = playerDataFileName(*alex, false, 42);
  ASSERT_TRUE(documents.write(name, config::odata(std::string("{}"), "an0therkey")));
  util::log::RecordingSink lines;
  util::log::ScopedSink scoped(lines.sink());
  OwnerWorldSettings none;
  EXPECT_TRUE(store.loadPlayerData(*alex, false, 42, none));
  EXPECT_TRUE(documents.read(name + ".invalid"));
  const std::string text = lines.allText();
  EXPECT_NE(text.find("a stored player file (_\\x1b]0;OWNED\\x07AAAA"), std::string::npos) << text;
  EXPECT_NE(text.find("AAA\xE2\x80\xA6) cannot be read"), std::string::npos) << "cut: " << text;
  EXPECT_NE(text.find("set aside as _\\x1b]0;OWNED\\x07AAAA"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(100, 'A')), std::string::npos) << text;
}

TEST_F(PlayerDataTest, FileNamesStayInsideTheDataFolder) {
  struct Case {
    std::string uname;
    std::string clientID;
    std::string fileName;
  };
  const Case cases[] = {
      {"ALEX", "0123456789ABCDEF", "_ALEX0123456789ABCDEF0000002A"},
      {"STEVE2", "", "_STEVE20000002A"},
      {"ÉLODIE.", "0000000000000001", "_ÉLODIE.00000000000000010000002A"},
      {"../../ETC", "0000000000000001", "_%2E.%2F..%2FETC00000000000000010000002A"},
      {"A\\B%C", "0000000000000001", "_A%5CB%25C00000000000000010000002A"},
      {std::string("N\0L", 3), "/", "_N%00L%2F0000002A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    auto p = player(c.uname, c.clientID);
    EXPECT_EQ(playerDataFileName(*p, false, 42), c.fileName);
    p->permissions = "Full";
    store.savePlayerData(*p, false, 42, OwnerWorldSettings{});
    EXPECT_TRUE(documents.exists(c.fileName));
    p->permissions = "Default";
    OwnerWorldSettings none;
    EXPECT_TRUE(store.loadPlayerData(*p, false, 42, none));
    EXPECT_EQ(p->permissions, "Full");
  }
  // Nothing was written beside the data folder or in a folder of its own.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.outer()), {}), 1);
  for (const auto& entry : std::filesystem::directory_iterator(folder.data()))
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
  EXPECT_EQ(documents.list().size(), std::size(cases));
}

TEST(GetTypes, LockAndInvisibleMarks) {
  struct Case {
    bool locked;
    bool globalLock;
    bool invisible;
    const char* marks;
  };
  const Case cases[] = {
      {false, false, false, ""},     {true, false, false, " [LO]"},   {false, true, false, " [LO]"},
      {false, false, true, " [IN]"}, {false, true, true, " [LO IN]"}, {true, true, true, " [LO IN]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marks);
    players::MCPlayer p;
    p.positionLocked = c.locked;
    p.invisible = c.invisible;
    EXPECT_EQ(getTypes(p, c.globalLock), c.marks);
  }
}

}  // namespace
}  // namespace zarn::server
