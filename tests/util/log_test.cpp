#include "util/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace zarn::util::log {
namespace {

TEST(Log, LevelsFilterAndParse) {
  struct Case {
    const char* text;
    std::optional<Level> level;
  };
  const Case cases[] = {{"error", Level::error}, {"WARN", Level::warn},     {"Info", Level::info},
                        {"debug", Level::debug}, {"verbose", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseLevel(c.text), c.level);
  }

  RecordingSink recorder;
  ScopedSink scoped(recorder.sink(), Level::warn);
  error("e");
  warn("w");
  info("i");
  debug("d");
  setLevel(Level::debug);
  debug("d2");
  const auto records = recorder.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::error);
  EXPECT_EQ(records[1].text, "w");
  EXPECT_EQ(records[2].text, "d2");
}

TEST(Log, LineHasTimeStampLevelAndOneLine) {
  RecordingSink recorder;
  ScopedSink scoped(recorder.sink());
  info("a name with\na newline\r");
  ASSERT_EQ(recorder.records().size(), 1u);
  const std::string line = formatLine(recorder.records()[0]);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} info  a name with a newline )")))
      << line;
  EXPECT_TRUE(std::regex_match(formatLine({{}, Level::error, "x"}), std::regex(R"(.{23} error x)")));
}

// A line may name the state it reports; the end of that state reaches the sink at any level as
// a record with no text, which the sink's lines leave out.
TEST(Log, AStateIsNamedByItsLineAndEndedWithoutALine) {
  RecordingSink recorder;
  ScopedSink scoped(recorder.sink(), Level::error);
  error("the port is busy", states::playersPort);
  stateEnded(states::playersPort);
  error("an event");
  const auto records = recorder.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].state, "playersPort");
  EXPECT_FALSE(records[0].ended);
  EXPECT_TRUE(records[1].ended);
  EXPECT_EQ(records[1].state, "playersPort");
  EXPECT_EQ(records[1].text, "");
  EXPECT_EQ(records[2].state, "");
  EXPECT_EQ(recorder.allText(), "the port is busy\nan event\n");
  EXPECT_TRUE(std::regex_match(clockTime(records[0].time), std::regex(R"(\d\d:\d\d:\d\d)")));
}

// A secret never reaches a sink, wherever it stands in a line and however often; secrets that
// contain each other are masked whole, and a short text is never taken for one.
TEST(Log, SecretsAreMaskedInEveryLine) {
  RecordingSink recorder;
  ScopedSink scoped(recorder.sink());
  addSecret("s3cr3t-token");
  addSecret("s3cr3t");
  addSecret("abc");  // too short to mask
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"Open http://127.0.0.1:1/?token=s3cr3t-token", "Open http://127.0.0.1:1/?token=[hidden]"},
      {"s3cr3ts3cr3t and s3cr3t-token", "[hidden][hidden] and [hidden]"},
      {"abc stays", "abc stays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    warn(c.text);
    EXPECT_EQ(recorder.records().back().text, c.shown);
    EXPECT_EQ(mask(c.text), c.shown);
  }
}

#define CUT "\xE2\x80\xA6"  // kCutMark

// Text from outside as a line shows it: what a terminal would act on, or what would reorder the
// line on the screen, as a visible escape; other text, valid non-ASCII letters among it, as it is;
// a long text cut after kOutsideTextLength characters of its shown form, never inside an escape
// or a character.
TEST(Log, TextFromOutsideIsShownAsTextAndCut) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const std::size_t bound = kOutsideTextLength;
  const Case cases[] = {
      {"erase the line above, write a fake one", "\x1b[1A\x1b[2Kzarn joined", "\\x1b[1A\\x1b[2Kzarn joined"},
      {"clear the screen, set the window's title", "\x1b[2J\x1b]0;owned\x07x", "\\x1b[2J\\x1b]0;owned\\x07x"},
      {"bell", "ding\a", "ding\\x07"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"line breaks and a tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"C1 CSI and NEL as UTF-8",
       "\xC2\x9B"
       "2J\xC2\x85",
       "\\u009b2J\\u0085"},
      {"first and last C1", "\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
      {"right-to-left override", "evil\xE2\x80\xAEnioj", "evil\\u202enioj"},
      {"LRI..PDI",
       "\xE2\x81\xA6"
       "a\xE2\x81\xA7"
       "b\xE2\x81\xA8"
       "c\xE2\x81\xA9",
       "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"embeddings and marks",
       "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
       "\\u202a\\u202b\\u202c\\u202d\\u200e\\u200f\\u061c"},
      {"bytes that are not UTF-8", "bad\xFF\xC0", "bad\\xff\\xc0"},
      {"valid text kept", "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 a\\b",
       "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 a\\b"},
      {"the neighbours of the controls kept", "\xC2\xA0\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5",
       "\xC2\xA0\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5"},
      {"empty", "", ""},
      {"at the bound", std::string(bound, 'A'), std::string(bound, 'A')},
      {"one past the bound", std::string(bound + 1, 'A'), std::string(bound, 'A') + CUT},
      {"60,000 characters", std::string(60000, 'A'), std::string(bound, 'A') + CUT},
      {"60,000 two-byte letters",
       [] {
         std::string t;
         for (int i = 0; i < 60000; ++i) t += "\xC3\xAB";
         return t;
       }(),
       [&] {
         std::string t;
         for (std::size_t i = 0; i < bound; ++i) t += "\xC3\xAB";
         return t + CUT;
       }()},
      // 25 escapes of 4 characters fill the bound; the 26th is not begun.
      {"escapes are not cut", std::string(bound, '\x1b'),
       [&] {
         std::string t;
         for (std::size_t i = 0; i < bound / 4; ++i) t += "\\x1b";
         return t + CUT;
       }()},
      {"an escape that would cross the bound", std::string(bound - 3, 'A') + "\xE2\x80\xAE",
       std::string(bound - 3, 'A') + CUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(c.text), c.shown);
    EXPECT_EQ(outside(c.text), c.shown);
  }
  EXPECT_EQ(shown("abcdef", 3), "abc" CUT);
  EXPECT_EQ(shown("ab\x1b", 5), "ab" CUT);
}

// Whatever a caller writes, a line holds no control: the system's own line breaks become spaces,
// every other control is escaped as in text from outside. A secret is masked before a text from
// outside is cut, so no part of one stays.
TEST(Log, NoLineHoldsAControlAndNoSecretIsCutInHalf) {
  RecordingSink recorder;
  ScopedSink scoped(recorder.sink());
  info("first line\nsecond line\r\n\x1b[2J\a\xC2\x9B\xE2\x80\xAE\xFF");
  EXPECT_EQ(recorder.records().back().text, "first line second line  \\x1b[2J\\x07\\u009b\\u202e\\xff");

  const std::string secret = "0123456789abcdef0123456789abcdef";
  addSecret(secret);
  const std::string text = std::string(kOutsideTextLength - 10, 'A') + secret;
  EXPECT_EQ(outside(text), std::string(kOutsideTextLength - 10, 'A') + std::string(kMasked));
  const std::string longer = std::string(kOutsideTextLength - 4, 'A') + secret;
  EXPECT_EQ(outside(longer), std::string(kOutsideTextLength - 4, 'A') + "[hid" CUT);
}

#undef CUT

// The recording sink's secrets leave with it: the next test starts without them.
TEST(Log, ScopedSinkRestoresSecrets) {
  {
    ScopedSink scoped([](const Record&) {});
    addSecret("only-for-a-while");
    EXPECT_EQ(mask("only-for-a-while"), kMasked);
  }
  EXPECT_EQ(mask("only-for-a-while"), "only-for-a-while");
}

}  // namespace
}  // namespace zarn::util::log
