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
