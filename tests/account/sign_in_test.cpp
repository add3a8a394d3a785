// The sign-in flow and the nickname commands, driven step by step: a scripted sign-in client, a
// recording HTTP client under the real web requests, and real hosting configurations on disk.
#include "account/sign_in.h"

#include <gtest/gtest.h>

#include "account/nickname.h"
#include "config/config_fixture.h"
#include "config/hosting.h"
#include "config/stored_data.h"
#include "fakes/query_text.h"
#include "platform/fake/fake_device.h"
#include "platform/fake/fake_sign_in.h"

namespace zarn::account {
namespace {

using platform::SignInError;
using platform::SignInPerson;
using platform::fake::FakeHttpClient;
using Query = std::vector<std::pair<std::string, std::string>>;
using Entry = platform::fake::RecordingScriptSink::Entry;

// The name holds quotes and a backslash, so each script and query built from it shows whether the
// escaping is right. The third value, the picture, is missing, which makes the flow send
// img/blankgplus.png.
const SignInPerson kAnn{"1001", "Ann \"The\" \\ One", std::nullopt};
const std::string kNickDialog =
    R"(showNickDialog("Ann \"The\" \\ One", '<br>Enter a nickname to use when joining servers online. This will )"
    R"(also become your name inside MCPE.<br><br>NOTE: You can change this later.<br><br><b>Allowed: letters, )"
    R"(numbers and _<br>Length: 3-16 characters</b>', false, 'testNick'))";
// The number behind timed_out differs between platforms, so it is taken from the library.
// Harness::fail() answers with the same code, so the expected scripts can contain it.
const std::string kTimedOut = std::to_string(static_cast<int>(std::errc::timed_out));

std::string failed(const std::string& tag) {
  return "did_signin(false, 'Error: (" + tag + ")', 'Sorry, there was an error signing in.')";
}

struct Environment final : SignInEnvironment {
  std::string pushToken() const override { return token; }
  bool notificationsAllowed() const override { return allowed; }
  std::string token = "ABC123";
  bool allowed = true;
};

// Everything one sign-in needs; a test may make several.
struct Harness {
  // The body runs once all members exist. The hosting callback can only be set here, because
  // signIn is declared after hosting, and it captures this, so a Harness must stay where it was
  // built and not be copied or moved.
  Harness() {
    settings.set("webServiceHost", "web.test");
    client.email = "ann@example.test";
    signIn.configureSignIn();
    // As the application wires it: the hosting selection sees the signed-in person.
    hosting.setSignedInPerson([this] { return signedInIdentifier(signIn.currentPerson()); });
    signIn.registerCommands(router);
    nickname.registerCommands(router);
  }

  // The decoded query of the oldest pending request for `action`.
  std::optional<Query> pending(const std::string& action) const {
    for (std::size_t i = 0; i < http.pendingCount(); ++i) {
      const std::string& url = http.pending(i).url;
      const auto at = url.find("/" + action + "?");
      if (at != std::string::npos) return test::parseQuery(url.substr(url.find('?', at) + 1));
    }
    return std::nullopt;
  }
  std::string param(const std::string& action, const std::string& key) const {
    auto q = pending(action);
    return q ? test::queryValue(*q, key) : "(no request)";
  }
  // Completes the oldest matching request, and its handler has run when this returns, so the next
  // step can be checked at once. A failed ASSERT leaves only this helper; the test itself goes on.
  void answer(const std::string& action, std::string body) {
    ASSERT_TRUE(http.completeFirst("/" + action + "?", FakeHttpClient::ok(std::move(body)))) << action;
  }
  void fail(const std::string& action) {
    ASSERT_TRUE(http.completeFirst("/" + action + "?",
                                   FakeHttpClient::failure(std::make_error_code(std::errc::timed_out))))
        << action;
  }
  // Callback ids count from 1 within each Harness, so the first command expects 1 in its answer
  // entry and the second 2. A braced argument such as {"Nick_1"} becomes a one-element JSON array.
  void command(const std::string& action, nlohmann::json args = nlohmann::json::array()) {
    platform::BridgeCommand c;
    c.callbackId = ++callbackId;
    c.action = action;
    c.args = std::move(args);
    ASSERT_TRUE(router.dispatch(c));
  }
  std::vector<std::string> scripts() const { return script.scripts(); }

  // Up to the get_nick request for Ann.
  void toNickLookup() {
    client.finish();
    ASSERT_TRUE(client.answerPerson(kAnn));
  }
  // Signed in with a known nickname and these friends.
  void toSignedIn(const std::string& friends = R"({"f":{},"fri":[]})") {
    // Walks the flow in the order SignIn asks: person, nickname, people, friends. The nickname
    // "Old" is not empty, so no dialog interrupts it. The friends go in as a text inside the JSON
    // answer, which is why dump() builds the body and does the inner escaping. The session ends up
    // as "S2".
    toNickLookup();
    answer("get_nick", R"({"status":"OK","data":"Old"})");
    ASSERT_TRUE(client.answerPeople(std::vector<std::string>{}));
    answer("get_friends", nlohmann::json{{"status", "OK"}, {"data", friends}, {"ses", "S2"}}.dump());
    ASSERT_TRUE(signIn.friendsData());
    script.clear();
  }
  // Fits a Harness that signed in as kAnn and signed out once: it expects one client sign-out and
  // a signOut request still pending, so that request must not be answered before this is called.
  void expectSignedOut(const std::string& why) {
    SCOPED_TRACE(why);
    EXPECT_FALSE(signIn.currentPerson());
    EXPECT_FALSE(signIn.friendsData());
    EXPECT_FALSE(web.serverSession());
    EXPECT_EQ(client.signOutCalls, 1);
    EXPECT_EQ(param("signOut", "playerId"), "1001");
  }

  ~Harness() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Members are built in this order and destroyed in reverse, and later ones take earlier ones as
  // arguments: documents needs dir, hosting needs settings, documents and script, web needs http
  // and device, nickname needs signIn. Moving a line above something it uses would hand over an
  // object that is not built yet.
  std::filesystem::path dir = config::testing::freshDir();
  platform::Settings settings{nlohmann::json{{"storedDataKey", "k3y0f41lowercaselettersanddigits123456789"}}};
  platform::Documents documents{dir};
  platform::fake::RecordingScriptSink script;
  FakeHttpClient http;
  platform::fake::FakeDeviceInfo device;
  platform::fake::FakeUrlOpener desktop;
  platform::fake::FakeSignInClient client;
  Environment environment;
  // Reads the key from settings while it is being built, so the key must be in the initial
  // settings; setting it in the constructor body would be too late.
  config::HostingConfigs hosting{settings.getString(config::kStoredDataKeySetting), documents, script};
  WebRequests web{settings, script, http, device};
  SignIn signIn{client, web, script, hosting, desktop, environment};
  Nickname nickname{signIn};
  platform::CommandRouter router;
  std::int64_t callbackId = 0;
};

class SignInFlow : public ::testing::Test, public Harness {};

TEST_F(SignInFlow, WholeFlowThroughTheNicknameDialog) {
  web.setServerSession("old session");
  client.finish();
  EXPECT_FALSE(web.serverSession()) << "a new sign-in starts without the old web session";
  ASSERT_TRUE(client.answerPerson(kAnn));

  ASSERT_TRUE(signIn.currentPerson());
  EXPECT_EQ(param("get_nick", "playerId"), "1001");
  EXPECT_EQ(param("get_nick", "displayName"), kAnn.displayName);
  EXPECT_EQ(param("get_nick", "imageUrl"), "img/blankgplus.png");
  EXPECT_EQ(param("get_nick", "email"), "ann@example.test");
  EXPECT_EQ(param("get_nick", "token"), "ABC123");
  EXPECT_EQ(param("get_nick", "sesL"), "test-host");

  // Status OK with an empty text means that no nickname is known yet, which opens the dialog
  // instead of going on to the friends.
  answer("get_nick", R"({"status":"OK","data":"","ses":"S1"})");
  EXPECT_EQ(scripts(), std::vector<std::string>{kNickDialog});
  EXPECT_EQ(web.serverSession(), "S1");

  script.clear();
  command("testNick", {"Nick_1"});
  EXPECT_EQ(script.entries(), (std::vector<Entry>{{Entry::Kind::answer, "", 1, std::nullopt}}))
      << "answered before the web service answers";
  EXPECT_EQ(param("set_nick", "nickname"), "Nick_1");
  EXPECT_EQ(param("set_nick", "playerId"), "1001");
  EXPECT_EQ(param("set_nick", "imageUrl"), "img/blankgplus.png");
  EXPECT_EQ(param("set_nick", "email"), "ann@example.test");
  EXPECT_EQ(param("set_nick", "token"), "ABC123");
  // Two things have to hold: status OK lets the answer through to its handler, and data "OK"
  // accepts the nickname. Other data, such as "NO", reopens the dialog, as the nickname table
  // shows.
  answer("set_nick", R"({"status":"OK","data":"OK"})");
  EXPECT_EQ(signIn.currentPerson()->nickname, "Nick_1");

  ASSERT_TRUE(client.answerPeople(std::vector<std::string>{"2002", "3003"}));
  EXPECT_EQ(param("get_friends", "friendIds"), R"(["2002","3003"])");
  EXPECT_EQ(param("get_friends", "playerId"), "1001");
  script.clear();
  // The data value is JSON text inside JSON, so it is parsed a second time. Here "fri" has one
  // element, which adds incomingFri() after did_signin; an empty one adds nothing.
  answer("get_friends", R"({"status":"OK","data":"{\"f\":{\"2002\":{\"n\":\"x\"}},\"fri\":[1]}"})");
  // Player and friends are each passed as a double-quoted script text that holds JSON, so the
  // quotes in Ann's name are escaped twice: once for the JSON and once for the script.
  EXPECT_EQ(
      scripts(),
      (std::vector<std::string>{
          R"(did_signin(true, false, false, "{\"displayName\":\"Ann \\\"The\\\" \\\\ One\",\"imageUrl\":)"
          R"(\"img/blankgplus.png\",\"nickname\":\"Nick_1\",\"playerId\":\"1001\"}", )"
          R"("{\"f\":{\"2002\":{\"n\":\"x\"}},\"fri\":[1]}"))",
          "incomingFri()"}));
  EXPECT_EQ(signIn.friendsData(), nlohmann::json::parse(R"({"f":{"2002":{"n":"x"}},"fri":[1]})"));
}

TEST_F(SignInFlow, AKnownNicknameSkipsTheDialogAndTheNotificationCheckComesFirst) {
  // Both passes run on the same SignIn, so the second is a new sign-in over a finished one, and
  // the changed permission has to be asked for again.
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    environment.allowed = allowed;
    script.clear();
    toNickLookup();
    answer("get_nick", R"({"status":"OK","data":"Known"})");
    ASSERT_TRUE(client.answerPeople(std::vector<std::string>{}));
    answer("get_friends", R"({"status":"OK","data":"{\"fri\":{}}"})");
    std::vector<std::string> want;
    if (!allowed) want.emplace_back(sign_in_scripts::kNotificationsOff);
    want.push_back(
        R"(did_signin(true, false, false, "{\"displayName\":\"Ann \\\"The\\\" \\\\ One\",\"imageUrl\":)"
        R"(\"img/blankgplus.png\",\"nickname\":\"Known\",\"playerId\":\"1001\"}", "{\"fri\":{}}"))");
    EXPECT_EQ(scripts(), want) << "no dialog, and no incomingFri() for an empty \"fri\"";
  }
  EXPECT_EQ(
      std::string(sign_in_scripts::kNotificationsOff),
      "showAlert('Push Notifications are OFF!:', false, 'You will not be able to receive invites to join "
      "games until you turn Push Notifications on.<br><br><b>Go to Device Settings -> Notifications -> "
      "Zarn PE and turn on \\'Allow Notifications\\'</b>');");
}

// Each case drives a fresh Harness up to one failing step, then checks the scripts and whether a
// sign-out followed. Failures before a person is set sign nobody out; later ones do, except a
// refusal, which only runs the script in the answer.
TEST_F(SignInFlow, FailuresReportTheirCodesAndSignOutWhereAsked) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> drive;
    std::vector<std::string> scripts;
    bool signedOut;
  };
  // Failures after the nickname step share this one text without a code: a failed people list, a
  // failed request and friends data that can't be used all look the same to the page.
  const std::string gf = "did_signin(false, 'Error (SRV GF):', 'Sorry, there was an error signing in.')";
  auto toFriends = [](Harness& f) {
    f.toNickLookup();
    f.answer("get_nick", R"({"status":"OK","data":"Nick"})");
  };
  const Case cases[] = {
      {"offline",
       [](Harness& f) {
         // This code only takes the loader away and shows no error, unlike the 401 of the next
         // case.
         f.client.finish(SignInError{-1009, "offline"});
       },
       {"showLoader(false)"},
       false},
      {"client error",
       [](Harness& f) {
         f.client.finish(SignInError{401, "no"});
       },
       {failed("GL 401")},
       false},
      {"person lookup",
       [](Harness& f) {
         f.client.finish();
         f.client.answerPerson(SignInError{404, "gone"});
       },
       {failed("GP 404")},
       false},
      {"get_nick transport",
       [](Harness& f) {
         f.toNickLookup();
         f.fail("get_nick");
       },
       {failed("SRV GN " + kTimedOut)},
       true},
      {"get_nick not JSON",
       [](Harness& f) {
         // An unparsable body carries no system error code, so the report shows -1.
         f.toNickLookup();
         f.answer("get_nick", "<html>");
       },
       {failed("SRV GN -1")},
       true},
      {"get_nick refused: the flow stops",
       [](Harness& f) {
         // A status other than OK does not reach the handler of the request; only the script in
         // "ej" runs. The flow rests there, with no error text of its own and no sign-out.
         f.toNickLookup();
         f.answer("get_nick", R"x({"status":"NO","ej":"told()"})x");
       },
       {"told()"},
       false},
      {"people list",
       [&](Harness& f) {
         toFriends(f);
         f.client.answerPeople(SignInError{500, "down"});
       },
       {gf},
       true},
      {"get_friends transport",
       [&](Harness& f) {
         toFriends(f);
         f.client.answerPeople(std::vector<std::string>{"2"});
         f.fail("get_friends");
       },
       {gf},
       true},
      {"get_friends data not JSON",
       [&](Harness& f) {
         toFriends(f);
         f.client.answerPeople(std::vector<std::string>{});
         f.answer("get_friends", R"({"status":"OK","data":"{nope"})");
       },
       {gf},
       true},
      {"get_friends without status",
       [&](Harness& f) {
         // Without a status the handler still runs, but with empty data. That is no JSON object,
         // so it ends like the broken data above.
         toFriends(f);
         f.client.answerPeople(std::vector<std::string>{});
         f.answer("get_friends", "{}");
       },
       {gf},
       true},
      {"get_friends data not an object",
       [&](Harness& f) {
         toFriends(f);
         f.client.answerPeople(std::vector<std::string>{});
         f.answer("get_friends", R"({"status":"OK","data":"[1]"})");
       },
       {gf},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness f;
    f.environment.allowed = true;
    c.drive(f);
    EXPECT_EQ(f.scripts(), c.scripts);
    if (c.signedOut) {
      f.expectSignedOut(c.name);
    } else {
      EXPECT_EQ(f.client.signOutCalls, 0);
      EXPECT_FALSE(f.pending("signOut"));
    }
  }
}

// The person lookup keeps the person unchanged on an error; only a new person replaces it.
TEST_F(SignInFlow, PersonLookupErrorLeavesThePerson) {
  toSignedIn();
  client.finish();
  ASSERT_TRUE(client.answerPerson(SignInError{500, "down"}));
  ASSERT_TRUE(signIn.currentPerson());
  EXPECT_EQ(signIn.currentPerson()->nickname, "Old");
}

TEST_F(SignInFlow, HostedFriendsArePrunedAndTheSelectionSeesThePerson) {
  // The friends data will name only "A", so the owned entries lose their other friends: entry 1
  // goes from A and B to A, entry 3 from A and C to A. Owner "default" is pruned like the
  // signed-in person's own, "other" is not, entry 0 has no owner, and the array in entry 4 is not
  // an object and stays as it is.
  const nlohmann::json stored = nlohmann::json::parse(R"x([
    {"selected": 1, "name": "Default (Local)", "hostedFriends": {"X": 1}},
    {"configPlayerId": "default", "name": "d", "internet_on": true, "hostedFriends": {"A": 1, "B": 2}},
    {"configPlayerId": "other", "name": "o", "hostedFriends": {"B": 2}},
    {"configPlayerId": "1001", "name": "mine", "hostedFriends": {"A": 1, "C": 3}},
    {"configPlayerId": "1001", "name": "not an object", "hostedFriends": []}
  ])x");
  const std::string key = settings.getString(config::kStoredDataKeySetting);
  // odata with the same key serves both ways: it turns the text into its stored form here and back
  // again below.
  documents.write(config::kHostingConfigFile, config::odata(stored.dump(), key));
  hosting.loadHostingConfig();
  // The file says that entry 1 is selected, but without a signed-in person the index stays 0. The
  // person arrives through the callback set in the Harness constructor.
  EXPECT_EQ(hosting.hostingConfigIndex(), 0u) << "nobody is signed in yet";

  toSignedIn(R"({"f":{"A":{}}})");
  EXPECT_EQ(hosting.hostingConfigIndex(), 1u) << "the stored selection applies once signed in";
  EXPECT_TRUE(hosting.internetOn());

  const auto text = documents.read(config::kHostingConfigFile);
  ASSERT_TRUE(text);
  const auto saved = nlohmann::json::parse(config::odata(*text, key));
  EXPECT_EQ(saved[0]["hostedFriends"], nlohmann::json::parse(R"({"X":1})")) << "no owner: left alone";
  EXPECT_EQ(saved[1]["hostedFriends"], nlohmann::json::parse(R"({"A":1})"));
  EXPECT_EQ(saved[2]["hostedFriends"], nlohmann::json::parse(R"({"B":2})")) << "another person's";
  EXPECT_EQ(saved[3]["hostedFriends"], nlohmann::json::parse(R"({"A":1})"));
  EXPECT_EQ(saved[4]["hostedFriends"], nlohmann::json::array());
}

TEST_F(SignInFlow, ConfigurationsAreWrittenEvenWhenNothingWasPruned) {
  ASSERT_FALSE(documents.read(config::kHostingConfigFile));
  toSignedIn();
  const auto text = documents.read(config::kHostingConfigFile);
  ASSERT_TRUE(text);
  EXPECT_EQ(nlohmann::json::parse(config::odata(*text, settings.getString(config::kStoredDataKeySetting))),
            config::defaultHostingConfigs());
}

TEST_F(SignInFlow, SignOutSignedInAndSignedOut) {
  const std::string signedOutScript =
      "did_signout(true, 'You signed out!', \"Note: You can't host your server on the internet until you "
      "sign in.\")";
  toSignedIn();
  command("signOut");
  // The page hears of the sign-out before the command is answered. A script entry has id 0, an
  // answer the callback id of its command.
  EXPECT_EQ(script.entries(), (std::vector<Entry>{{Entry::Kind::script, signedOutScript, 0, std::nullopt},
                                                  {Entry::Kind::answer, "", 1, std::nullopt}}));
  expectSignedOut("signed in");
  EXPECT_EQ(param("signOut", "ses"), "S2") << "the request goes with the session held before";

  script.clear();
  // The first signOut request is still pending, so looking for one by name would find it again;
  // comparing the count shows that no second one was sent.
  const auto requestsBefore = http.requests().size();
  command("signOut");
  EXPECT_EQ(http.requests().size(), requestsBefore) << "nobody to sign out at the web service";
  EXPECT_EQ(script.entries(), (std::vector<Entry>{{Entry::Kind::script, signedOutScript, 0, std::nullopt},
                                                  {Entry::Kind::answer, "", 2, std::nullopt}}));
}

TEST_F(SignInFlow, SilentSignInLoaderAndLateCompletion) {
  EXPECT_FALSE(signIn.trySilentSignIn());
  signIn.silentSignInFail();
  EXPECT_TRUE(scripts().empty()) << "no silent sign-in, nothing to give up";

  client.silentStarts = true;
  EXPECT_TRUE(signIn.trySilentSignIn());
  signIn.silentSignInFail();
  EXPECT_EQ(scripts(), std::vector<std::string>{"showLoader(false)"});
  // It finishes after the loader went: the whole flow still runs.
  client.finish();
  EXPECT_EQ(client.personLookups.size(), 1u);

  // Finished in time: the give-up has nothing left to do.
  script.clear();
  EXPECT_TRUE(signIn.trySilentSignIn());
  client.finish();
  signIn.silentSignInFail();
  EXPECT_TRUE(scripts().empty());
}

TEST_F(SignInFlow, AnswersOfASignInTheUserLeftAreDropped) {
  // The get_nick request outlives the sign-out, so its late answer has to notice that its sign-in
  // is over. Otherwise a people lookup would start with nobody signed in.
  toNickLookup();
  command("signOut");
  script.clear();
  answer("get_nick", R"({"status":"OK","data":"Late"})");
  EXPECT_TRUE(scripts().empty());
  EXPECT_TRUE(client.peopleLookups.empty());
  EXPECT_FALSE(signIn.currentPerson());

  // A person lookup that answers after a sign-out sets nobody.
  client.finish();
  // Nobody is signed in at this point, only a lookup is running, so the sign-out has to end the
  // running sign-in too and not just drop a person.
  command("signOut");
  ASSERT_TRUE(client.answerPerson(kAnn));
  EXPECT_FALSE(signIn.currentPerson());
}

TEST_F(SignInFlow, TheRedirectAndTheAuthorizationPageGoToTheirPlaces) {
  command("signIn");
  EXPECT_EQ(client.authenticateCalls, 1);
  EXPECT_EQ(script.entries(), (std::vector<Entry>{{Entry::Kind::answer, "", 1, std::nullopt}}));
  signIn.receiveURLOpenEvent("https://id.test/auth?x=1");
  EXPECT_EQ(desktop.opened, std::vector<std::string>{"https://id.test/auth?x=1"});
  std::optional<bool> page;
  EXPECT_TRUE(
      signIn.handleSignInRedirect("http://127.0.0.1:1/signin?code=c&state=s", [&](bool ok) { page = ok; }));
  EXPECT_EQ(page, true);
  EXPECT_EQ(client.handledUrls, std::vector<std::string>{"http://127.0.0.1:1/signin?code=c&state=s"});
}

TEST(LocalPlayerInfo, MissingValuesAreLeftOut) {
  // A missing picture is replaced by the placeholder, while a missing nickname leaves its key out.
  // Keys come out in alphabetical order, which the exact text comparison relies on.
  EXPECT_EQ(localPlayerInfo({"1", "A", "https://i.test/a.png", "n"}),
            R"({"displayName":"A","imageUrl":"https://i.test/a.png","nickname":"n","playerId":"1"})");
  EXPECT_EQ(localPlayerInfo({"1", "A", std::nullopt, std::nullopt}),
            R"({"displayName":"A","imageUrl":"img/blankgplus.png","playerId":"1"})");
}

// The nickname commands, from a signed-in user whose nickname is "Old".
TEST_F(SignInFlow, NicknameCommandsTable) {
  // Breaks the rules the dialog states, yet it is sent as typed: the client leaves the check to
  // the web service. In quoted, the apostrophe, the quote and the backslash each get a backslash,
  // as a single-quoted script text needs.
  const std::string typed = "N'e\"w\\";
  const std::string quoted = R"(N\'e\"w\\)";
  const std::string rules = "<br><br><b>Allowed: letters, numbers and _<br>Length: 3-16 characters</b>";
  const std::string taken =
      "showNickDialog('Error: Nickname not available', '<br>This nickname is already in use, please try a "
      "different nickname." +
      rules + "', ";
  struct Case {
    const char* command;
    std::optional<std::string> body;  // none: a transport failure
    std::vector<std::string> scripts;
    std::string nicknameAfter;
    bool signedOut;
    bool friendsLookup;
  };
  // Data decides between success and reopening: "OK" stores the nickname, while "NO", "taken" or
  // an answer without a status reopens the dialog and keeps "Old". Status BUSY calls no handler,
  // so nothing happens. After success testNick goes on to the friends lookup, while testChangeNick
  // reports just the player.
  const Case cases[] = {
      {"testNick", std::nullopt, {failed("SRV SN " + kTimedOut)}, "", true, false},
      {"testNick", R"({"status":"OK","data":"OK"})", {}, typed, false, true},
      {"testNick",
       R"({"status":"OK","data":"NO"})",
       {taken + "false, 'testNick', '" + quoted + "')"},
       "Old",
       false,
       false},
      {"testNick", "{}", {taken + "false, 'testNick', '" + quoted + "')"}, "Old", false, false},
      {"testNick", R"({"status":"BUSY"})", {}, "Old", false, false},
      {"testChangeNick",
       std::nullopt,
       {"showAlert('Error: (SRV NC " + kTimedOut + ")', 'Sorry, nickname change failed.')"},
       "",
       true,
       false},
      {"testChangeNick",
       R"({"status":"OK","data":"OK"})",
       {R"(did_signin(true, false, false, '{\"displayName\":\"Ann \\\"The\\\" \\\\ One\",\"imageUrl\":)"
        R"(\"img/blankgplus.png\",\"nickname\":\"N\'e\\\"w\\\\\",\"playerId\":\"1001\"}'))"},
       typed,
       false,
       false},
      {"testChangeNick",
       R"({"status":"OK","data":"taken"})",
       {taken + "true, 'testChangeNick', '" + quoted + "')"},
       "Old",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body.value_or("(transport failure)"));
    Harness f;
    f.toSignedIn();
    f.command(c.command, {typed});
    EXPECT_EQ(f.script.entries(), (std::vector<Entry>{{Entry::Kind::answer, "", 1, std::nullopt}}));
    EXPECT_EQ(f.param("set_nick", "nickname"), typed) << "sent as typed";
    f.script.clear();
    if (c.body)
      f.answer("set_nick", *c.body);
    else
      f.fail("set_nick");
    EXPECT_EQ(f.scripts(), c.scripts);
    if (c.signedOut) {
      f.expectSignedOut(c.command);
    } else {
      ASSERT_TRUE(f.signIn.currentPerson());
      EXPECT_EQ(f.signIn.currentPerson()->nickname, c.nicknameAfter);
    }
    EXPECT_EQ(f.client.peopleLookups.size(), c.friendsLookup ? 1u : 0u);
  }
}

TEST_F(SignInFlow, ChangeNickOpensTheDialogWithTheCurrentNickname) {
  toSignedIn();
  // The apostrophe shows that the current nickname is escaped before it goes into the
  // single-quoted last argument.
  signIn.setNickname("O'ld");
  command("changeNick");
  EXPECT_EQ(
      script.entries(),
      (std::vector<Entry>{{Entry::Kind::script,
                           "showNickDialog('Change Nickname:', '<br>Please enter a new nickname.<br><br><b>"
                           "Allowed: letters, numbers and _<br>Length: 3-16 characters</b>', false, "
                           "'testChangeNick', 'O\\'ld')",
                           0, std::nullopt},
                          {Entry::Kind::answer, "", 1, std::nullopt}}));
}

}  // namespace
}  // namespace zarn::account
