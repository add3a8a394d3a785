/*
 * Drives the application core from outside: a fixture builds it from settings JSON, page commands
 * go in through send, and the core's effects come back as lines of text in one log. take hands
 * over that log and empties it, so a test calls it first to drop earlier lines and again to
 * compare what the next step caused, in order. Time moves only when a test advances the fixture's
 * queue, which makes timer checks exact. The later tests check the URL decision, URL syntax and
 * percent-escaping functions directly, with tables of cases.
 */
#include "app/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "app/url_filter.h"
#include "core_fixture.h"
#include "util/log.h"

namespace zarn::app {
namespace {

using testing::CoreFixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Log;

const std::string kInit = "js init('" ZARN_APP_VERSION "', 'https://svc.test:8443', 'key', 'Test Box')";

// The key is given here so that the init script is known beforehand. Without pageInitKey the core
// makes a key of its own, and kInit would not match.
nlohmann::json baseSettings() {
  return {{"webServiceHost", "svc.test:8443"}, {"pageInitKey", "key"}};
}

// The second call must add nothing to the log, so the list holds one set of player lines and one
// configureSignIn.
TEST(CoreStartup, InitializeNativeCoreStartsKeepAliveThenLoadsInOrder) {
  CoreFixture f(baseSettings());
  f.recordHooks();
  f.core->initializeNativeCore();
  f.core->initializeNativeCore();  // the bridge's hook runs once per process
  EXPECT_THAT(f.take(), ElementsAre("player load /pages/data", "player loops -1", "player play",
                                    "player volume 0", "configureSignIn"));
  // The configuration loads come before: the built-in protocol configuration is in place.
  EXPECT_TRUE(f.core->protocol().firstEntryVersion());
}

TEST(CoreStartup, BackwardInitRunsItsStepsInOrder) {
  CoreFixture f(baseSettings());
  f.recordHooks(/*silentSignInStarts=*/true, "v7", StartTexts{"Hi", "Welcome"});
  f.core->initializeNativeCore();
  f.useProtocolConfig();
  // Drops the lines of the native start, so that the next comparison sees backwardInit alone.
  f.take();
  // A script set before a page is ready waits in the core. backwardInit runs it after the init
  // script and the answer, when the page can take it.
  f.core->setPendingScript("parked()");

  f.send(1, "backwardInit");
  // The order is the contract here: the init script goes out before the answer, and the parked
  // script and the start alert come after both. ElementsAre fails on an extra line as well as on a
  // swapped one.
  EXPECT_THAT(f.take(), ElementsAre("js updateTOPNEWS(\"news\");", "initializeAudio ready", "joinBT",
                                    "trySilentSignIn", "js showLoader(true)", kInit, "answer 1",
                                    "registerForNotifications", "get " + f.core->protocol().downloadUrl(),
                                    "js parked()", "js showAlert('Hi', 'Welcome')"));
  EXPECT_TRUE(f.core->webUIReady());
  // The parked script is used up by running it, so a later backwardInit does not run it a second
  // time.
  EXPECT_FALSE(f.core->pendingScript());

  // The port watch ticks every second; the silent sign-in gives up once, after 10 s.
  f.queue.advanceSeconds(1.0);
  EXPECT_THAT(f.take(), ElementsAre("portCheck"));
  // The clock now stands at 10 s. The port watch ticked at seconds 2 to 10, which gives nine
  // lines, and the sign-in gave up at second 10. Counting leaves open which of the two comes first
  // in that last second.
  f.queue.advanceSeconds(9.0);
  Log tail = f.take();
  EXPECT_EQ(std::count(tail.begin(), tail.end(), "portCheck"), 9);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), "silentSignInFail"), 1);
  // The port watch goes on ticking during these 20 s, so the log is not empty and only the give-up
  // lines are counted.
  f.queue.advanceSeconds(20.0);
  tail = f.take();
  EXPECT_EQ(std::count(tail.begin(), tail.end(), "silentSignInFail"), 0);
}

TEST(CoreStartup, WithoutSilentSignInNoLoaderAndNoGiveUpTimer) {
  CoreFixture f(baseSettings());
  f.recordHooks(/*silentSignInStarts=*/false, std::nullopt);
  f.send(1, "backwardInit");
  const Log log = f.take();
  EXPECT_EQ(std::count(log.begin(), log.end(), "js showLoader(true)"), 0);
  EXPECT_THAT(log, ::testing::Contains("get " + f.core->protocol().downloadUrl()));
  EXPECT_EQ(f.queue.activeTimers(), 2u);  // the port watch and the drop report only
}

// The relay's drops reach the console once a minute at debug level, and the status page's answer
// as the reasons counted so far.
TEST(CoreStartup, DropsAreToldOnceAMinuteAndShownByReason) {
  // The recorder and its sink are declared before the fixture and so are destroyed after it: what
  // the core logs while it is torn down still has a place to go.
  util::log::RecordingSink recorder;
  util::log::ScopedSink scoped(recorder.sink(), util::log::Level::debug);
  CoreFixture f(baseSettings());
  f.recordHooks();
  f.send(1, "backwardInit");
  // The drops are put straight into the relay's counters, so no network traffic is needed. Two of
  // one reason and one of another tell a count for each reason apart from a plain total.
  auto& drops = f.core->relay().sessions().drops();
  drops.add(util::DropReason::notAConnectionStart, 2);
  drops.add(util::DropReason::heldBack);
  f.queue.advanceSeconds(59.0);
  // Counts the debug records that contain the text of a reason. Two drops of one reason must still
  // give one record.
  const auto told = [&](std::string_view reason) {
    const auto records = recorder.records();
    return std::count_if(records.begin(), records.end(), [&](const util::log::Record& r) {
      return r.level == util::log::Level::debug && r.text.find(reason) != std::string::npos;
    });
  };
  const std::string stray(util::dropReasonText(util::DropReason::notAConnectionStart));
  EXPECT_EQ(told(stray), 0);
  // Completes the 60 s that began with backwardInit; at 59 s nothing had been told.
  f.queue.advanceSeconds(1.0);
  EXPECT_EQ(told(stray), 1);
  EXPECT_EQ(told(util::dropReasonText(util::DropReason::heldBack)), 1);
  f.queue.advanceSeconds(120.0);
  EXPECT_EQ(told(stray), 1);  // nothing new

  f.take();
  f.send(2, "shellStatus");
  const Log answer = f.take();
  ASSERT_EQ(answer.size(), 1u);
  // Cuts off the prefix of nine characters, "answer 2 ", and parses the rest as JSON.
  const auto status = nlohmann::json::parse(answer[0].substr(std::string("answer 2 ").size()));
  // The status counts run from the start and are not reset by the report: both reasons were told
  // at 60 s and still show 2 and 1.
  EXPECT_EQ(status["drops"], (nlohmann::json{{"notAConnectionStart", 2}, {"heldBack", 1}}));
}

// A reload or a second tab sends backwardInit again: the process-wide steps must not repeat (no
// second port watch, observer, sign-in or download), the page-facing ones must.
TEST(CoreStartup, SecondBackwardInitRepeatsOnlyPageFacingSteps) {
  CoreFixture f(baseSettings());
  f.recordHooks(/*silentSignInStarts=*/true, "v7", StartTexts{"Hi", "Welcome"});
  f.core->initializeNativeCore();
  f.useProtocolConfig();
  f.send(1, "backwardInit");
  // Taken after the first call and compared after the second. A port watch, drop report or give-up
  // timer started twice would raise the number.
  const std::size_t timersAfterFirst = f.queue.activeTimers();
  f.take();

  f.core->setPendingScript("parkedAgain()");
  f.send(2, "backwardInit");
  // The init script, the answer, the parked script and the start alert return. The audio, sign-in,
  // loader, notification and download lines of the first call do not.
  EXPECT_THAT(f.take(), ElementsAre(kInit, "answer 2", "js parkedAgain()", "js showAlert('Hi', 'Welcome')"));
  EXPECT_EQ(f.queue.activeTimers(), timersAfterFirst);
  EXPECT_EQ(f.core->notifications().observerCount(kGoogleAuthNotification), 1u);

  f.queue.advanceSeconds(1.0);
  EXPECT_THAT(f.take(), ElementsAre("portCheck"));  // one port watch, not two
  // baseSettings sets no authorizationEndpoint, so the default one applies, and a URL that begins
  // with it is posted to the observers instead of being opened. With two observers the log would
  // hold the line twice.
  const std::string signInPage = std::string(kDefaultAuthorizationEndpoint) + "?x=1";
  f.core->openURL(signInPage);
  EXPECT_THAT(f.take(), ElementsAre("receiveURLOpenEvent " + signInPage));
}

TEST(CoreStartup, InitValuesAreEscapedAndTheKeyIsMadeOnceAndKept) {
  CoreFixture f(nlohmann::json{{"webServiceHost", "h'); evil('"}});
  f.device.model_ = "Box \"9\"\n\\";
  f.recordHooks();
  f.send(1, "backwardInit");
  f.send(2, "backwardInit");
  const Log log = f.take();
  ASSERT_EQ(log.size() > 0, true);

  // The settings held no key, so this one was made by the core and stored there during the first
  // backwardInit.
  const std::string key = f.settings.getString("pageInitKey");
  ASSERT_EQ(key.size(), kPageInitKeyLength);
  // None of these characters needs escaping inside a JavaScript string, so the key can be put into
  // the expected script unchanged.
  for (char c : key)
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == ';' || c == '|');
  const std::string expected =
      "js init('" ZARN_APP_VERSION "', 'https://h\\'); evil(\\'', '" + key + "', 'Box \\\"9\\\"\\u000A\\\\')";
  // A key made anew on the second call would give a different script, and the count would be 1.
  EXPECT_EQ(std::count(log.begin(), log.end(), expected), 2);  // same key on both calls
}

// An empty text counts the same as a missing one, and either of them suppresses the alert. Both
// texts pass through the same escaping as the init values: it's becomes it\'s.
TEST(CoreStartup, StartAlertNeedsBothTexts) {
  struct Case {
    const char* name;
    StartTexts texts;
    std::optional<std::string> alert;
  };
  const Case cases[] = {
      {"both", {"T", "D"}, "js showAlert('T', 'D')"},
      {"escaped", {"it's", "a\"b"}, "js showAlert('it\\'s', 'a\\\"b')"},
      {"empty title", {"", "D"}, std::nullopt},
      {"missing title", {std::nullopt, "D"}, std::nullopt},
      {"empty description", {"T", ""}, std::nullopt},
      {"missing description", {"T", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFixture f(baseSettings());
    f.recordHooks(false, "v1", c.texts);
    f.send(1, "backwardInit");
    const Log log = f.take();
    if (c.alert) {
      // The alert is the last step of backwardInit, so it is looked for at the end of the log.
      EXPECT_EQ(log.back(), *c.alert);
    } else {
      for (const auto& line : log) EXPECT_FALSE(line.starts_with("js showAlert"));
    }
  }
}

// Only the first core receives a command. State kept in globals or statics would show up as a
// ready page or a log line in the second.
TEST(CoreStartup, TwoCoresInOneProcessKeepTheirOwnState) {
  CoreFixture host(baseSettings());
  CoreFixture joiner(baseSettings());
  host.recordHooks();
  joiner.recordHooks();
  host.send(1, "backwardInit");
  EXPECT_TRUE(host.core->webUIReady());
  EXPECT_FALSE(joiner.core->webUIReady());
  EXPECT_TRUE(joiner.log.empty());
}

// The core starts out active. Going to the background records nothing; the way back ends the
// session, which shows as vc_stop and joinBT.
TEST(CoreActivity, OnlyChangesAreEventsAndBecomingActiveEndsTheWorld) {
  CoreFixture f;
  f.recordHooks();
  EXPECT_TRUE(f.core->appActive());
  f.core->setActive(true);  // already active: nothing happens
  EXPECT_TRUE(f.take().empty());
  f.core->setActive(false);
  EXPECT_FALSE(f.core->appActive());
  EXPECT_TRUE(f.take().empty());
  // A repeated false must not count as a change, or the next true could be answered twice.
  f.core->setActive(false);
  f.core->setActive(true);
  EXPECT_TRUE(f.core->appActive());
  EXPECT_THAT(f.take(), ElementsAre("vc_stop", "joinBT"));  // the session's end
}

// On a desktop the game runs beside the pages: once they have started the native side, the
// application is in the background for the rest of the run, whatever the pages do next.
TEST(CoreActivity, ThePagesStartingPutTheApplicationInTheBackgroundForGood) {
  CoreFixture f(baseSettings());
  f.recordHooks();
  EXPECT_TRUE(f.core->appActive());
  f.send(1, "backwardInit");
  EXPECT_FALSE(f.core->appActive());
  f.send(2, "backwardInit");  // a reload
  EXPECT_FALSE(f.core->appActive());
}

// Each interruption starts the wait again. The first comes at 0 s and the second at 2 s, so the
// restart is due at 5 s: at 4.9 s, already past 3 s from the first, there is still nothing, and at
// 5.1 s the player has restarted once.
TEST(CoreKeepAlive, InterruptionRestartsPlayerThreeSecondsAfterTheLatest) {
  CoreFixture f;
  f.core->initializeNativeCore();
  f.take();
  f.core->audioPlayerBeginInterruption();
  f.queue.advanceSeconds(2.0);
  f.core->audioPlayerBeginInterruption();
  f.queue.advanceSeconds(2.9);
  EXPECT_TRUE(f.take().empty());
  f.queue.advanceSeconds(0.2);
  EXPECT_THAT(f.take(), ElementsAre("player stop", "player play", "player volume 0"));
  f.queue.advanceSeconds(10.0);
  EXPECT_TRUE(f.take().empty());
}

TEST(UrlFilter, Decisions) {
  // The cases keep views into this string, so it has to outlive the table.
  const std::string endpoint = "https://accounts.example/o/oauth2/auth";
  struct Case {
    const char* url;
    std::string_view endpoint;
    UrlOpenDecision expected;
  };
  // The endpoint must match from the first character and with the same case; found inside a query
  // it does not count. An empty endpoint needs a rule of its own, because every text starts with
  // the empty text.
  const Case cases[] = {
      {"googlechrome-x-callback://x-callback-url/open?url=a", endpoint, UrlOpenDecision::refuse},
      {"googlechrome-x-callback:", endpoint, UrlOpenDecision::refuse},
      {"https://accounts.example/o/oauth2/auth?client_id=1", endpoint, UrlOpenDecision::postAuthNotification},
      {"https://accounts.example/o/oauth2/auth", endpoint, UrlOpenDecision::postAuthNotification},
      {"https://x.example/?next=https://accounts.example/o/oauth2/auth", endpoint,
       UrlOpenDecision::openWithSystem},
      {"HTTPS://accounts.example/o/oauth2/auth", endpoint, UrlOpenDecision::openWithSystem},  // prefix, exact
      {"https://accounts.example/o/oauth2", endpoint, UrlOpenDecision::openWithSystem},
      {"mailto:a@b", endpoint, UrlOpenDecision::openWithSystem},
      {"https://anything.example/", "", UrlOpenDecision::openWithSystem},  // no endpoint: matches nothing
      {"", endpoint, UrlOpenDecision::openWithSystem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(decideUrlOpen(c.url, c.endpoint), c.expected);
  }
}

// The result is true for the URL handed to the system and false for the one posted and the one
// refused. Only the first of these leaves an open line in the log.
TEST(UrlFilter, CoreOpenPostsAuthOnceAndOpensOthers) {
  CoreFixture f(nlohmann::json{{"authorizationEndpoint", "https://accounts.example/auth"}});
  f.recordHooks();
  int posted = 0;
  auto observer =
      f.core->notifications().addObserver(std::string(kGoogleAuthNotification), [&](const std::string& url) {
        ++posted;
        EXPECT_EQ(url, "https://accounts.example/auth?a=b");
      });
  EXPECT_FALSE(f.core->openURL("https://accounts.example/auth?a=b"));
  EXPECT_EQ(posted, 1);
  EXPECT_FALSE(f.core->openURL("googlechrome-x-callback://x"));
  EXPECT_TRUE(f.core->openURL("https://example.net/"));
  EXPECT_THAT(f.take(), ElementsAre("open https://example.net/"));
  EXPECT_EQ(posted, 1);
}

// Without a URL the redirect hook is not called at all. Otherwise the hook sees the URL and its
// answer becomes the result, also when it declines.
TEST(UrlFilter, UrlOpenedFromOutside) {
  CoreFixture f;
  std::vector<std::string> seen;
  f.later.redirect = [&](const std::string& url) {
    seen.push_back(url);
    return url.starts_with("http://127.0.0.1");
  };
  EXPECT_FALSE(f.core->applicationOpenURL(std::nullopt));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(f.core->applicationOpenURL("http://127.0.0.1:1/cb?code=x"));
  EXPECT_FALSE(f.core->applicationOpenURL("https://elsewhere.example/"));
  EXPECT_EQ(seen.size(), 2u);
}

// The number sent with a command is the one its answer repeats. Ten commands give five lines:
// jslog is answered, four URLs are opened, and the ou calls with a space, a refused scheme, a
// number, no argument or a bare path leave no trace.
TEST(PageCommands, SimpleCommands) {
  CoreFixture f({{"facebookPageUrl", "https://fb.example/z"},
                 {"twitterPageUrl", "https://tw.example/z"},
                 {"supportEmail", "help@zarn.example"}});
  f.send(4, "jslog", {"anything", 1});
  f.send(5, "ou", {"https://example.net/a b"});
  f.send(6, "ou", {"googlechrome-x-callback://open"});
  f.send(7, "ou", nlohmann::json::array({42}));  // not a text: nothing to open
  f.send(8, "ou");
  f.send(9, "facebook");
  f.send(10, "twitter");
  f.send(11, "emailUS");
  f.send(13, "ou", {"https://example.net/a%20b?q=1#top"});
  f.send(14, "ou", {"/etc/passwd"});
  EXPECT_THAT(
      f.take(),
      ElementsAre("answer 4", "open https://fb.example/z", "open https://tw.example/z",
                  "open mailto:help@zarn.example?subject=Zarn%20PE%20Support%20(" ZARN_APP_VERSION ")",
                  "open https://example.net/a%20b?q=1#top"));
  EXPECT_TRUE(f.exits.empty());
  // The fixture notes the exit code instead of ending the process, which is why the test can go on
  // and see that no answer follows.
  f.send(12, "dok");
  EXPECT_THAT(f.exits, ElementsAre(0));
  EXPECT_TRUE(f.take().empty());  // no answer
}

// A URL text needs a scheme that starts with a letter, then a colon, and plain ASCII after it with
// no spaces or line breaks. A percent sign must be followed by two hex digits, so %20 passes while
// %zz and %4 fail.
TEST(PageCommands, UrlText) {
  struct Case {
    const char* text;
    bool url;
  };
  const Case cases[] = {
      {"https://example.net/p?q=1&r=(2)#f", true},
      {"mailto:a@b.c?subject=x%20y", true},
      {"x-app+1.2:rest", true},
      {"https://example.net/a b", false},
      {"https://example.net/\n", false},
      {"https://example.net/%zz", false},
      {"https://example.net/%4", false},
      {"/etc/passwd", false},
      {"example.net", false},
      {":nothing", false},
      {"1http://x", false},
      {"https://ex\xc3\xa9.net/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isUrlText(c.text), c.url);
  }
}

TEST(PageCommands, PercentEscape) {
  // The percent sign is escaped too, so text that is already escaped changes again: %20 would
  // become %2520. A character outside ASCII is escaped byte by byte, here é as %C3%A9.
  EXPECT_EQ(percentEscapeUrlText("a b%c\"<>é"), "a%20b%25c%22%3C%3E%C3%A9");
  // The characters that give a URL its structure stay as they are, so a whole URL can be passed
  // through without losing its parts.
  EXPECT_EQ(percentEscapeUrlText("mailto:x@y.z?subject=a&b=(c)#d"), "mailto:x@y.z?subject=a&b=(c)#d");
  EXPECT_EQ(supportMailUrl("a b@c", "2.0"), "mailto:a%20b@c?subject=Zarn%20PE%20Support%20(2.0)");
}

}  // namespace
}  // namespace zarn::app
