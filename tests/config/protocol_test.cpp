// Selecting and loading the active protocol entry, the cache file and the download.
#include "config/protocol.h"

#include <gtest/gtest.h>

#include "config/builtin_config.h"
#include "config/stored_data.h"
#include "config_fixture.h"
#include "fakes/configuration_bombs.h"
#include "platform/json_text.h"
#include "util/log.h"

namespace zarn::config {
namespace {

using nlohmann::json;
using platform::fake::FakeHttpClient;

// GoogleTest builds a new fixture for each test, so `state` starts without a configuration every
// time. It works on the fixture's settings, key, documents, script and http, which lets a test
// plant a cache file or answer a request and then look at what `state` did with it.
class Protocol : public testing::ConfigFixture {
 protected:
  ProtocolState state{settings, key, documents, script, http};
};

TEST_F(Protocol, BuiltInEntryLoadsAndNextWrapsToItself) {
  // The order matters: getFailsafeData puts the built-in configuration in place, and
  // loadProtocolConfig then takes the handshake, packet ids and texts from the entry at the
  // current index. Passing false keeps the index, true moves on to the next entry.
  state.getFailsafeData();
  state.loadProtocolConfig(false);
  EXPECT_EQ(state.handshakeSteps().size(), 18u);
  EXPECT_EQ(state.packetIds().START_GAME_PACKET, 0x95);
  // The planted version shows that the second load really reads the entry again. Without it, "MCPE
  // 0.14.0" could simply be left over from the first load, since the index is 0 both before and
  // after.
  state.setPeVersion("UNKNOWN (OLD)");
  state.loadProtocolConfig(true);
  EXPECT_EQ(state.protocolIndex(), 0u);
  EXPECT_EQ(state.peVersion(), "MCPE 0.14.0");
  EXPECT_EQ(state.otherText("welcome1"), "Type .h for a command list.");
  ASSERT_EQ(script.scripts().size(), 2u) << "the news goes to the page on every load";
  // The page receives a backslash before each single quote, although the argument itself stands in
  // double quotes. The check covers only the start of the call, so the rest of the news can change
  // freely.
  EXPECT_TRUE(script.scripts()[1].starts_with("updateTOPNEWS(\"<span style=\\'color:red;\\'>"));
}

TEST_F(Protocol, IndexWrapsAndFollowsTheList) {
  state.setProtocolConfig(json::parse(R"({"protocols":["a","b"],
      "a":{"LOGIN_PACKET":1,"other":{"PEVersion":"A"}},
      "b":{"LOGIN_PACKET":2,"other":{"PEVersion":"B"}}})"));
  // The index walks through both entries: false keeps 0, true gives 1, and another true would give
  // 2, which is past the two names and so wraps to 0.
  state.loadProtocolConfig(false);
  EXPECT_EQ(state.protocolIndex(), 0u);
  state.loadProtocolConfig(true);
  EXPECT_EQ(state.protocolIndex(), 1u);
  EXPECT_EQ(state.packetIds().LOGIN_PACKET, 2);
  EXPECT_EQ(state.peVersion(), "B");
  state.loadProtocolConfig(true);
  EXPECT_EQ(state.protocolIndex(), 0u) << "YES at the last entry wraps";
  EXPECT_EQ(state.peVersion(), "A");

  // This moves the index to 1 again, so that the list put in next, with its single name, no longer
  // reaches it. Loading with false would otherwise keep 1; it falls back to 0 and reads "c".
  state.loadProtocolConfig(true);
  state.setProtocolConfig(json::parse(R"({"protocols":["c"],"c":{"LOGIN_PACKET":3}})"));
  state.loadProtocolConfig(false);
  EXPECT_EQ(state.protocolIndex(), 0u) << "a shorter list brings the index back";
  EXPECT_EQ(state.packetIds().LOGIN_PACKET, 3);
  // Entry "c" has no "other" object. The version must then become empty instead of keeping the "B"
  // of the entry loaded before it.
  EXPECT_EQ(state.peVersion(), std::nullopt);
}

TEST(PacketIds, ValuesOfEveryType) {
  struct Case {
    const char* value;
    // This field is 1 only for a value equal to 1, which takes in true and 1.0. The number 2 and
    // the text "1" both give 0, so neither truthiness nor text conversion applies.
    std::uint8_t flag;  // PACKET_ENCAP_IN_ON
    // An id is the whole part of the number cut to its low eight bits: 399 is 256 + 143 and gives
    // 0x8F, 143.9 gives 0x8F as well, and -1 gives 0xFF. Texts, null, lists, objects and a number
    // as large as 1e300 give 0.
    std::uint8_t id;    // LOGIN_PACKET
  };
  const Case cases[] = {
      {"1", 1, 1},        {"true", 1, 1},  {"2", 0, 2},      {"\"yes\"", 0, 0}, {"\"1\"", 0, 0},
      {"0", 0, 0},        {"false", 0, 0}, {"399", 0, 0x8F}, {"-1", 0, 0xFF},   {"1.0", 1, 1},
      {"143.9", 0, 0x8F}, {"null", 0, 0},  {"[1]", 0, 0},    {"{}", 0, 0},      {"1e300", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const json v = json::parse(c.value);
    // Both keys carry the same value, so one row shows the two conversions side by side.
    // BATCH_PACKET is left out on purpose of the check below for absent keys.
    const ProtocolPacketIds ids = packetIdsFromEntry(json{{"PACKET_ENCAP_IN_ON", v}, {"LOGIN_PACKET", v}});
    EXPECT_EQ(ids.PACKET_ENCAP_IN_ON, c.flag);
    EXPECT_EQ(ids.LOGIN_PACKET, c.id);
    EXPECT_EQ(ids.BATCH_PACKET, 0) << "a missing key gives 0";
  }
  // An entry that is a text and not an object is no error here; it gives the same ids as a
  // default-constructed set.
  EXPECT_EQ(packetIdsFromEntry(json("p43")), ProtocolPacketIds{});
}

TEST_F(Protocol, NewsReachesThePageIntact) {
  struct Case {
    const char* config;
    std::vector<std::string> scripts;
    std::string topNews;
  };
  // The first row holds a double quote and a backslash: topNews keeps them plain, while the script
  // carries them escaped. An empty news text still makes a call, with an empty string, but absent
  // news or a number makes none. The empty "protocols" list shows that news is handled even when
  // there is no entry to load.
  const Case cases[] = {
      {R"({"protocols":[],"TOPNEWS":"say \"hi\" C:\\dir"})",
       {R"(updateTOPNEWS("say \"hi\" C:\\dir");)"},
       "say \"hi\" C:\\dir"},
      {R"({"protocols":[],"TOPNEWS":""})", {R"(updateTOPNEWS("");)"}, ""},
      {R"({"protocols":[]})", {}, ""},
      {R"({"protocols":[],"TOPNEWS":5})", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // The recorder is shared by all rows, and the comparison below is of the whole list, so
    // scripts from the row before have to go first.
    script.clear();
    state.setProtocolConfig(json::parse(c.config));
    state.loadProtocolConfig(false);
    EXPECT_EQ(script.scripts(), c.scripts);
    EXPECT_EQ(state.topNews(), c.topNews);
  }
}

TEST_F(Protocol, ValuesOfTheWrongTypeCountAsMissing) {
  // The rows go wrong at different depths: the list itself, a name in it, the entry, the fields of
  // the entry, and then keys that are absent. The number 7 is not turned into the name "7", even
  // though an entry of that name exists.
  const char* configs[] = {
      R"({"protocols":"p43","p43":{"LOGIN_PACKET":1}})",
      R"({"protocols":[7],"7":{"LOGIN_PACKET":1}})",
      R"({"protocols":["p"],"p":[1,2]})",
      R"({"protocols":["p"],"p":{"handshake":"07","other":["x"]}})",
      R"({"protocols":["p"]})",
      R"({})",
  };
  for (const char* config : configs) {
    SCOPED_TRACE(config);
    state.setProtocolConfig(json::parse(config));
    // Asking for the next entry is the harder case, because the index must still end at 0 when
    // there is no usable name to move to.
    state.loadProtocolConfig(true);
    EXPECT_EQ(state.protocolIndex(), 0u);
    EXPECT_TRUE(state.handshakeSteps().empty());
    EXPECT_EQ(state.protocolOther(), json::object());
    EXPECT_EQ(state.peVersion(), std::nullopt);
    EXPECT_EQ(state.firstEntryVersion(), std::nullopt);
  }
  // A step that is not an object, or has fields of the wrong type, keeps its place, empty.
  const auto steps = handshakeStepsFromJson(json::parse(R"([5, {"data":1,"waitfor":"ACK","wait84":null}])"));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], HandshakeStep{});
  // The number under "data" becomes an empty text and "ACK" is kept as it is. The null under
  // "wait84" still gives true, so the presence of the key decides and not its value.
  EXPECT_EQ(steps[1], (HandshakeStep{"", "ACK", true}));
}

// --- the cache ---

TEST_F(Protocol, SavingRemovesSwapFilesAndWritesThisVersion) {
  // Saving removes files by the lower-case ending ".swp", whatever stands before it, so
  // "other.swp" goes while "X.SWP" and "notes.txt" stay. The file for version 1.1 must still be
  // there after the clean-up.
  for (const char* name : {"tmp1.0.swp", "other.swp", "X.SWP", "notes.txt"}) documents.write(name, "x");
  state.setAppVersion("1.1");
  const std::string entry = testing::usableEntry("v1");
  state.setProtocolConfig(json::parse(R"({"protocols":["é"],"TOPNEWS":"n","é":)" + entry + "}"));
  state.saveData();
  EXPECT_EQ(documents.list(), (std::vector<std::string>{"X.SWP", "notes.txt", "tmp1.1.swp"}));

  const auto stored = documents.read("tmp1.1.swp");
  ASSERT_TRUE(stored);
  // odata works in both directions: the same call with the same key turns the stored bytes back
  // into text. The keys come back in byte order ("TOPNEWS", "protocols", "é") and not in the order
  // they were given, because the JSON object keeps its keys sorted.
  EXPECT_EQ(odata(*stored, key), R"({"TOPNEWS":"n","protocols":["é"],"é":)" + entry + "}");

  // A second state starts from the built-in configuration and then loads, as a new run would.
  // Equality with the first state shows that the cache replaced the built-in configuration and
  // that the name "é" survived the round trip.
  ProtocolState reader(settings, key, documents, script, http);
  reader.setAppVersion("1.1");
  reader.getFailsafeData();
  reader.loadData();
  EXPECT_EQ(reader.protocolConfig(), state.protocolConfig());

  // The version is part of the cache file name, so version 1.2 does not look at tmp1.1.swp. The
  // built-in entry "p43" is still there after loadData, which shows that nothing was taken over.
  ProtocolState otherVersion(settings, key, documents, script, http);
  otherVersion.setAppVersion("1.2");
  otherVersion.getFailsafeData();
  otherVersion.loadData();
  EXPECT_TRUE(otherVersion.protocolConfig().contains("p43")) << "another version's cache is not read";
}

TEST_F(Protocol, UnreadableCacheLeavesTheBuiltInConfiguration) {
  const std::string cases[] = {
      odata(std::string("{\"protocols\":"), key),   // cut short
      odata(std::string("[1,2]"), key),             // not an object
      odata(std::string("{\"a\":\"\xC3\"}"), key),  // not UTF-8
      std::string("{\"protocols\":[]}"),            // not scrambled
      "",
      odata(testing::deeplyNested(R"({"protocols":["a"],"a":{"other":)", 200000, "}}"), key),  // too deep
  };
  for (const std::string& stored : cases) {
    documents.write(state.cacheFileName(), stored);
    // Each row starts from the built-in configuration again. A load that wrongly replaced it in
    // one row therefore shows up in that row and does not carry over to the next.
    state.getFailsafeData();
    state.loadData();
    EXPECT_TRUE(state.protocolConfig().contains("p43"));
  }
  // A cached copy with odd values loads without trouble: it is set aside, and the built-in entry
  // logs the fake player in.
  documents.write(state.cacheFileName(), odata(std::string(R"({"protocols":{"a":1},"TOPNEWS":[]})"), key));
  state.loadData();
  state.loadProtocolConfig(false);
  EXPECT_EQ(state.handshakeSteps().size(), 18u);
}

// A cache that a login cannot use (written by an older zarn that took any answer) is set aside and
// said on the console; the built-in configuration logs the fake player in.
TEST_F(Protocol, CacheWithoutWhatALoginNeedsIsSetAside) {
  struct Case {
    std::string stored;
    std::string why;
  };
  // `why` is compared word for word inside the log line, so a change to a message in the checks
  // has to be made here too. The last row is cut short and never becomes a JSON value, so its
  // reason is the general one and names no missing part.
  const Case cases[] = {
      {odata(std::string("{}"), key), "it has no \"protocols\" list of entry names"},
      {odata(std::string(R"({"protocols":["a"],"a":{"other":{"version":"v9"}}})"), key),
       "entry \"a\" has no \"handshake\" list"},
      {odata(std::string(R"({"protocols":["a"],"a":{"handshake":[{"data":"01","waitfor":"1C"}],)"
                         R"("other":{"pingFind":"MCPE","version":"v9"}}})"),
             key),
       "entry \"a\" has no \"other\" text \"pingNotFind\""},
      {odata(std::string(R"({"protocols":)"), key), "it cannot be read as a configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    util::log::RecordingSink lines;
    // Objects are destroyed in reverse order, so the scoped sink is gone before the recorder it
    // writes to. Both live for one row only, which keeps a line logged by an earlier row from
    // satisfying the search below.
    util::log::ScopedSink sink(lines.sink());
    // The row before left its set-aside file under this name. Removing it makes sure that the file
    // read further down was written by this row's load.
    documents.remove(state.cacheFileName() + ".invalid");
    documents.write(state.cacheFileName(), c.stored);
    state.getFailsafeData();
    state.loadData();
    state.loadProtocolConfig(false);
    EXPECT_EQ(state.handshakeSteps().size(), 18u);
    EXPECT_FALSE(documents.exists(state.cacheFileName()));
    // The set-aside copy holds the stored bytes unchanged, still scrambled, and not the text
    // decoded from them.
    EXPECT_EQ(documents.read(state.cacheFileName() + ".invalid"), c.stored);
    EXPECT_NE(lines.allText().find("the stored game configuration " + state.cacheFileName() +
                                   " is not used: " + c.why + ". It is set aside as " +
                                   state.cacheFileName() + ".invalid; the built-in configuration is in use"),
              std::string::npos)
        << lines.allText();
  }
  // A usable cache is taken as it is.
  documents.write(state.cacheFileName(),
                  odata(R"({"protocols":["a"],"a":)" + testing::usableEntry("v9") + "}", key));
  state.loadData();
  EXPECT_EQ(state.firstEntryVersion(), "v9");
}

// A cache beyond the bounds (left by a zarn that took any answer) is set aside like any cache a
// login cannot use, with the bound named; the built-in configuration logs the fake player in.
TEST_F(Protocol, CacheBeyondTheBoundsIsSetAside) {
  struct Case {
    std::string text;
    std::string why;
  };
  // The first text breaks two bounds, its size and its number of names, and the size is what gets
  // reported, so that check comes first. The second keeps within the size, which lets the check of
  // the list be reached.
  const Case cases[] = {
      {test::namedOverAndOver(300000, 2000), "it is 1258108 bytes long, more than the 1048576 allowed"},
      {test::namedOverAndOver(100000, 2000),
       "its \"protocols\" list names 100000 entries, more than the 64 allowed"},
      {test::nestedConfiguration(100000), "it is nested too deeply (more than 256 levels)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    util::log::RecordingSink lines;
    util::log::ScopedSink sink(lines.sink());
    const std::string stored = odata(c.text, key);
    documents.remove(state.cacheFileName() + ".invalid");
    documents.write(state.cacheFileName(), stored);
    state.getFailsafeData();
    state.loadData();
    state.loadProtocolConfig(false);
    EXPECT_EQ(state.handshakeSteps().size(), 18u);
    EXPECT_FALSE(documents.exists(state.cacheFileName()));
    EXPECT_EQ(documents.read(state.cacheFileName() + ".invalid"), stored);
    EXPECT_NE(lines.allText().find("the stored game configuration " + state.cacheFileName() +
                                   " is not used: " + c.why + ". It is set aside as " +
                                   state.cacheFileName() + ".invalid; the built-in configuration is in use"),
              std::string::npos)
        << lines.allText();
  }
}

TEST(MissingForLogin, TheBuiltInConfigurationHasAll) {
  // The built-in configuration is what remains when a cache is set aside, so it has to pass the
  // same check that caches and downloads are held to. An empty LoginIdentity is enough for that.
  EXPECT_EQ(configurationFault(builtinProtocolConfig(LoginIdentity{})), std::nullopt);
}

// The bounds of a configuration: each at its bound is taken, one past it is refused with the bound
// named. The text is built to the shape a case gives; the rest stays small and usable.
struct Shape {
  // The same name is repeated this many times, so the list can grow while the configuration still
  // holds a single entry.
  std::size_t protocols = 1;
  std::size_t nameLength = 3;
  std::size_t steps = 1;
  std::size_t dataLength = 2;
  std::size_t waitforLength = 2;
  std::size_t otherTextLength = 0;  // "welcome1"
  std::size_t newsLength = 0;
  std::size_t depth = 3;  // the configuration, its entry and its "other" object
  std::size_t padTo = 0;  // spaces after the text up to this size
};

std::string configText(const Shape& shape) {
  const std::string name(shape.nameLength, 'p');
  json steps = json::array();
  for (std::size_t i = 0; i < shape.steps; ++i)
    steps.push_back(
        {{"data", std::string(shape.dataLength, '0')}, {"waitfor", std::string(shape.waitforLength, 'A')}});
  json other = {{"pingFind", "MCPE"},
                {"pingNotFind", "MCPE;;"},
                {"version", "v1"},
                {"welcome1", std::string(shape.otherTextLength, 'w')}};
  json config = {{"protocols", std::vector<std::string>(shape.protocols, name)},
                 {"TOPNEWS", std::string(shape.newsLength, 'n')},
                 {name, {{"handshake", steps}, {"other", other}}}};
  std::string text = config.dump();
  if (shape.depth > 3) {
    // Three levels are there already: the configuration, its entry and "other". A depth of 256
    // therefore needs 253 nested arrays, and 257 needs 254.
    const std::size_t arrays = shape.depth - 3;  // below "other", as "deep"
    const std::string deep = "\"deep\":" + std::string(arrays, '[') + std::string(arrays, ']') + ",";
    // The arrays go in as text just before "pingFind", the first key of "other" in sorted order,
    // which is why the inserted piece ends with a comma.
    text.insert(text.find("\"pingFind\""), deep);
  }
  // Spaces after the closing brace are valid JSON, so padding changes the size in bytes and
  // nothing else about the configuration.
  if (text.size() < shape.padTo) text.append(shape.padTo - text.size(), ' ');
  return text;
}

TEST(ConfigurationBounds, AtTheBoundTakenOnePastRefusedWithTheBound) {
  struct Case {
    const char* name;
    Shape shape;
    std::string why;  // empty: taken
  };
  const std::string longName(kMaxEntryNameLength + 1, 'p');
  // The rows come in pairs, one at a bound and one just past it. Each names a single field of
  // Shape and leaves the others at their small defaults, so no second bound can be the cause of a
  // refusal. A new bound needs a field in Shape and a pair here.
  const Case cases[] = {
      {"names in \"protocols\"", {.protocols = kMaxProtocols}, ""},
      {"names in \"protocols\"",
       {.protocols = kMaxProtocols + 1},
       "its \"protocols\" list names 65 entries, more than the 64 allowed"},
      {"an entry name", {.nameLength = kMaxEntryNameLength}, ""},
      {"an entry name",
       {.nameLength = kMaxEntryNameLength + 1},
       "the entry name \"" + longName + "\" holds 65 characters, more than the 64 allowed"},
      {"handshake steps", {.steps = kMaxHandshakeSteps}, ""},
      {"handshake steps",
       {.steps = kMaxHandshakeSteps + 1},
       "entry \"ppp\" has 65 handshake steps, more than the 64 allowed"},
      {"a step's data", {.dataLength = kMaxStepDataLength}, ""},
      {"a step's data",
       {.dataLength = kMaxStepDataLength + 1},
       "entry \"ppp\" has a handshake step whose \"data\" holds 8193 characters, more than the 8192 allowed"},
      {"a step's waitfor", {.waitforLength = kMaxWaitforLength}, ""},
      {"a step's waitfor",
       {.waitforLength = kMaxWaitforLength + 1},
       "entry \"ppp\" has a handshake step whose \"waitfor\" holds 9 characters, more than the 8 allowed"},
      {"a text of \"other\"", {.otherTextLength = kMaxOtherTextLength}, ""},
      {"a text of \"other\"",
       {.otherTextLength = kMaxOtherTextLength + 1},
       "entry \"ppp\" has an \"other\" text \"welcome1\" of 1025 characters, more than the 1024 allowed"},
      {"the news", {.newsLength = kMaxNewsLength}, ""},
      {"the news",
       {.newsLength = kMaxNewsLength + 1},
       "its \"TOPNEWS\" holds 16385 characters, more than the 16384 allowed"},
      {"the size", {.padTo = kMaxConfigurationBytes}, ""},
      {"the size",
       {.padTo = kMaxConfigurationBytes + 1},
       "it is 1048577 bytes long, more than the 1048576 allowed"},
      {"the nesting", {.depth = platform::kMaxJsonDepth}, ""},
      {"the nesting",
       {.depth = platform::kMaxJsonDepth + 1},
       "it is nested too deeply (more than 256 levels)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.why.empty() ? " at the bound" : " past the bound"));
    const ConfigurationText read = readConfigurationText(configText(c.shape));
    if (c.why.empty()) {
      EXPECT_FALSE(read.fault) << read.fault->why;
      EXPECT_TRUE(read.config.is_object());
    } else {
      ASSERT_TRUE(read.fault);
      // The kind separates a configuration that is too large from one that lacks something a login
      // needs; the test below expects missingForLogin for the latter.
      EXPECT_EQ(read.fault->kind, ConfigurationFault::Kind::beyondBound);
      EXPECT_EQ(read.fault->why, c.why);
    }
  }
}

// One entry named as often as the list allows is looked at once; a name past the bound is refused
// before any entry is looked at, so an entry that lacks what a login needs is not what is told.
TEST(ConfigurationBounds, TheListIsBoundedBeforeItsEntriesAreRead) {
  json config = json::parse(configText({.steps = kMaxHandshakeSteps}));
  config["protocols"].push_back("missing");
  const auto fault = configurationFault(config);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, ConfigurationFault::Kind::missingForLogin);
  EXPECT_EQ(fault->why, "it has no entry \"missing\"");
  // The list holds "ppp" and "missing" so far, and 64 more names make 66. The entry "missing" is
  // still absent, yet the reason changes from the absent entry to the length of the list.
  for (std::size_t i = 0; i < kMaxProtocols; ++i) config["protocols"].push_back("missing");
  EXPECT_EQ(configurationFault(config)->why,
            "its \"protocols\" list names 66 entries, more than the 64 allowed");
}

// --- the download ---

class Download : public Protocol {
 protected:
  void SetUp() override {
    settings.set("webServiceHost", "127.0.0.1:8123");
    settings.set("apiPathSegment", "abc");
    // setProtocolConfig takes this configuration although "b" is empty and would fail the login
    // check. Two entries are needed so that the index can stand at 1, where the tests can tell an
    // index that was kept from one that was reset.
    state.setProtocolConfig(json::parse(R"({"protocols":["a","b"],"a":{"other":{"version":"v1"}},"b":{}})"));
    state.loadProtocolConfig(true);  // index 1
    script.clear();
  }

  // Starts the download, remembering the current first version, and answers it.
  void download(platform::HttpResponse response) {
    // The first entry's version is handed over as the one to compare the answer with; an alert is
    // shown when the answer's first version differs from it.
    state.startDownload(state.firstEntryVersion());
    // A failed ASSERT returns from this helper only, and the calling test goes on. Tests that call
    // it in a loop also rely on a completed request no longer counting as pending, since exactly
    // one is expected each time.
    ASSERT_EQ(http.pendingCount(), 1u);
    EXPECT_EQ(http.pending(0).url, "https://127.0.0.1:8123/abc/data?v=" ZARN_APP_VERSION);
    http.complete(0, std::move(response));
    queue.runPending();
  }
};

TEST_F(Download, SameVersionAppliesWithoutAlert) {
  // Only the first entry's version decides about the alert: "a" is still "v1", and the "v0" of the
  // other two plays no part. Three names leave index 1 valid.
  const std::string text = R"({"protocols":["a","b","c"],"a":)" + testing::usableEntry("v1") + R"(,"b":)" +
                           testing::usableEntry("v0") + R"(,"c":)" + testing::usableEntry("v0") +
                           R"(,"TOPNEWS":"t"})";
  download(FakeHttpClient::ok(text));
  // The answer is kept twice: "data" holds its text byte for byte, and the cache file is written
  // beside it.
  EXPECT_EQ(documents.read("data"), text);
  EXPECT_TRUE(documents.exists(state.cacheFileName()));
  EXPECT_EQ(state.protocolIndex(), 1u) << "the moved-on index survives";
  EXPECT_EQ(script.scripts(), std::vector<std::string>{"updateTOPNEWS(\"t\");"});
}

TEST_F(Download, NewVersionAlertsWithEscapedText) {
  // The quotes in the version would end the single-quoted argument of showAlert early, so they
  // have to reach the page with a backslash before them.
  download(FakeHttpClient::ok(R"({"protocols":["a"],"a":)" + testing::usableEntry("v2 'new'") + "}"));
  EXPECT_EQ(state.protocolIndex(), 0u) << "a list not longer than the index gives entry 0";
  EXPECT_EQ(script.scripts(), std::vector<std::string>{"showAlert('Configuration Updated.', 'Your Zarn PE "
                                                       "configuration has been upgraded to v2 \\'new\\'.')"});
}

TEST_F(Download, FailureChangesNothing) {
  const json before = state.protocolConfig();
  const platform::HttpResponse answers[] = {
      FakeHttpClient::failure(std::make_error_code(std::errc::connection_refused)),
      FakeHttpClient::ok("{\"protocols\":", 200),
      FakeHttpClient::ok("[1,2]", 200),
      FakeHttpClient::ok("{\"protocols\":[\"\xC3\xA9\"]}", 200),  // not ASCII
      FakeHttpClient::ok("{\"protocols\":[]}", 500),
      FakeHttpClient::ok(testing::deeplyNested(R"({"protocols":["a"],"a":{"other":)", 200000, "}}"), 200),
  };
  for (const auto& answer : answers) {
    download(answer);
    EXPECT_EQ(state.protocolConfig(), before);
    EXPECT_EQ(state.protocolIndex(), 1u);
    EXPECT_TRUE(script.entries().empty());
    // An empty list means that neither "data" nor the cache was written. A bad answer is not set
    // aside as an ".invalid" file either, unlike a bad cache.
    EXPECT_TRUE(documents.list().empty());
  }
}

// An answer that parses but cannot log the fake player in is refused with what it lacks; the
// configuration in use, its index, the cache and the page stay as they were.
TEST_F(Download, AnswerWithoutWhatALoginNeedsIsRefused) {
  const json before = state.protocolConfig();
  struct Case {
    std::string answer;
    std::string why;
  };
  // The rows follow the check from the outside in: the list, its names, the entry, its steps, then
  // its "other" texts. An empty list counts as an absent one, for "protocols" and for "handshake"
  // alike. A sound first entry is not enough, as the row with an absent "b" shows.
  const Case cases[] = {
      {"{}", "it has no \"protocols\" list of entry names"},
      {R"({"protocols":[]})", "it has no \"protocols\" list of entry names"},
      {R"({"protocols":[7]})", "a name in its \"protocols\" list is not a text"},
      {R"({"protocols":["a"]})", "it has no entry \"a\""},
      {R"({"protocols":["a"],"a":{"other":{"version":"v2"}}})", "entry \"a\" has no \"handshake\" list"},
      {R"({"protocols":["a"],"a":{"handshake":[],"other":{"version":"v2"}}})",
       "entry \"a\" has no \"handshake\" list"},
      {R"({"protocols":["a"],"a":{"handshake":[{"data":"01"}],"other":{}}})",
       "entry \"a\" has a handshake step without \"data\" and \"waitfor\" texts"},
      {R"({"protocols":["a"],"a":{"handshake":[{"data":"01","waitfor":"1C"}]}})",
       "entry \"a\" has no \"other\" settings"},
      {R"({"protocols":["a"],"a":{"handshake":[{"data":"01","waitfor":"1C"}],)"
       R"("other":{"pingFind":"MCPE","pingNotFind":"MCPE;;"}}})",
       "entry \"a\" has no \"other\" text \"version\""},
      {R"({"protocols":["a","b"],"a":)" + testing::usableEntry("v2") + "}", "it has no entry \"b\""},
      {R"({"protocols":["a"],"a":)" + testing::usableEntry("") + "}", "entry \"a\" has an empty \"version\""},
      // A name that would drive the terminal is named as text.
      {R"({"protocols":["\u001b[2J\u001b]0;t\u0007\u202e"]})",
       "it has no entry \"\\x1b[2J\\x1b]0;t\\x07\\u202e\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    util::log::RecordingSink lines;
    util::log::ScopedSink sink(lines.sink());
    download(FakeHttpClient::ok(c.answer));
    EXPECT_EQ(state.protocolConfig(), before);
    EXPECT_EQ(state.protocolIndex(), 1u);
    EXPECT_TRUE(script.entries().empty());
    EXPECT_TRUE(documents.list().empty());
    EXPECT_NE(lines.allText().find("the game configuration from the web service is refused: " + c.why +
                                   ", which the fake player's login needs; the one in use stays"),
              std::string::npos)
        << lines.allText();
  }
}

// Answers built to cost whoever reads them are refused on the bound they pass, with the bound
// named; nothing is applied, written or cached.
TEST_F(Download, AnswerBeyondTheBoundsIsRefusedAndNotCached) {
  const json before = state.protocolConfig();
  struct Case {
    std::string answer;
    std::string why;
  };
  // The two stepsFilling rows differ only in size: 14 MiB is over the limit of 1048576 bytes and
  // is refused for that, while 512 KiB is under it and gets as far as the count of steps.
  const Case cases[] = {
      {test::namedOverAndOver(300000, 2000), "it is 1258108 bytes long, more than the 1048576 allowed"},
      {test::namedOverAndOver(100000, 2000),
       "its \"protocols\" list names 100000 entries, more than the 64 allowed"},
      {test::stepsFilling(14 * 1024 * 1024), "bytes long, more than the 1048576 allowed"},
      {test::stepsFilling(512 * 1024), "handshake steps, more than the 64 allowed"},
      {test::nestedConfiguration(100000), "it is nested too deeply (more than 256 levels)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    util::log::RecordingSink lines;
    util::log::ScopedSink sink(lines.sink());
    download(FakeHttpClient::ok(c.answer));
    EXPECT_EQ(state.protocolConfig(), before);
    EXPECT_EQ(state.protocolIndex(), 1u);
    EXPECT_TRUE(script.entries().empty());
    EXPECT_TRUE(documents.list().empty());
    // The line is checked in three pieces, because the stepsFilling rows give only the end of the
    // reason and leave out the exact size and count.
    const std::string text = lines.allText();
    EXPECT_NE(text.find("the game configuration from the web service is refused: "), std::string::npos)
        << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    EXPECT_NE(text.find("; the one in use stays"), std::string::npos) << text;
  }
}

TEST_F(Download, ForgottenVersionAlwaysAlerts) {
  // With no version to compare against, even "v1", the version already in use, counts as new and
  // brings the alert.
  state.startDownload(std::nullopt);
  http.complete(0, FakeHttpClient::ok(R"({"protocols":["a"],"a":)" + testing::usableEntry("v1") + "}"));
  queue.runPending();
  EXPECT_TRUE(script.findScript("upgraded to v1."));
}

TEST_F(Download, AnswerAfterTheStateIsGoneIsDropped) {
  // This test needs a state it can destroy while its request is still open. The shared http and
  // queue belong to the fixture and outlive it, so the answer still arrives, and its handler must
  // not touch the destroyed object.
  auto gone = std::make_unique<ProtocolState>(settings, key, documents, script, http);
  gone->startDownload("v1");
  gone.reset();
  http.complete(0, FakeHttpClient::ok(R"({"protocols":[]})"));
  queue.runPending();
  EXPECT_TRUE(documents.list().empty());
}

}  // namespace
}  // namespace zarn::config
