// The game zarn starts: what its early end says, and how the end of its output is read. The
// output is the game's to write, so the reading is bounded and the lines made printable.
#include "platform/linux/game_launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "platform/fake/manual_queue.h"
#include "platform/linux/game_output.h"
#include "platform/temp_dir.h"
#include "util/log.h"

namespace zarn::platform::linux_impl {
namespace {

using namespace std::chrono_literals;

// Blank lines are skipped before the last five are taken. A control character becomes one question
// mark, even one of two bytes such as C2 9B, while malformed UTF-8 gives one for each byte: FF, a
// lone C3 and the three bytes ED A0 80 make five around the bracket.
TEST(GameOutput, TheLastLinesArePrintable) {
  struct Case {
    const char* name;
    std::string text;
    bool cutAtStart;
    std::vector<std::string> expected;
  };
  const std::string longLine(300, 'x');
  // 203 bytes in all. The two-byte character takes bytes 200 and 201, so a cut after 200 would
  // split it; the line ends after 199 instead.
  const std::string longWide = std::string(199, 'y') + "\xC3\xA9" + "zz";  // é across the cut
  // The literal is broken after \x9B because a hex escape runs on over any hex digits, and would
  // take in the 2 that follows.
  const Case cases[] = {
      {"the last five of seven", "1\n2\n3\n4\n5\n6\n7\n", false, {"3", "4", "5", "6", "7"}},
      {"no newline at the end", "a\nb", false, {"a", "b"}},
      {"blank lines do not count", "a\n\n  \t\nb\n\n", false, {"a", "b"}},
      {"nothing", "", false, {}},
      {"only newlines", "\n\n\n", false, {}},
      {"a carriage return at the end goes", "bind failed\r\n", false, {"bind failed"}},
      {"escape sequences cannot drive the terminal",
       "\x1B[31mred\x1B[0m \x07\x7F",
       false,
       {"?[31mred?[0m ??"}},
      {"a tab is a space", "\tat 1", false, {" at 1"}},
      {"bytes that are not UTF-8",
       "\xFF\xC3(\xED\xA0\x80 ok",
       false,
       {"?\?(\?\?\? ok"}},  // "\?": no trigraph
      {"UTF-8 stays, C1 controls do not",
       "caf\xC3\xA9 \xC2\x9B"
       "2J \xE2\x82\xAC \xF0\x9F\x8E\xAE",
       false,
       {"caf\xC3\xA9 ?2J \xE2\x82\xAC \xF0\x9F\x8E\xAE"}},
      {"a long line is cut", longLine, false, {std::string(200, 'x') + "…"}},
      {"and cut at a character's boundary", longWide, false, {std::string(199, 'y') + "…"}},
      {"the start inside a line is dropped", "tail of a line\nwhole\n", true, {"whole"}},
      {"unless it is all there is", "tail of a line\n", true, {"tail of a line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastPrintableLines(c.text, c.cutAtStart, 5), c.expected);
  }
}

// The mirror of the test above: here the text may stop inside its last line. That line is dropped
// unless a newline ends it or it is the only one, since half a line still says more than none.
TEST(GameOutput, TheFirstLinesArePrintableAndALineCutAtTheEndGoes) {
  struct Case {
    const char* name;
    std::string text;
    bool cutAtEnd;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"the first three of seven", "1\n2\n3\n4\n5\n6\n7\n", false, {"1", "2", "3"}},
      {"blank lines do not count", "\n \t\na\r\n\nb", false, {"a", "b"}},
      {"made printable as the last ones are", "\x1B]0;title\x07\tx\xFF", false, {"?]0;title? x?"}},
      {"the line cut at the end goes", "whole\nthe start of a li", true, {"whole"}},
      {"unless it is the first", "the start of a li", true, {"the start of a li"}},
      {"an end at a line's end cuts nothing", "a\nb\n", true, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstPrintableLines(c.text, c.cutAtEnd, 3), c.expected);
  }
}

// What a game that ends at once wrote: both ends, so that a cause printed before a usage text shows.
TEST(GameOutput, BothEndsOfWhatTheGameWroteAreRead) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> first;
    std::vector<std::string> last;
  };
  // Two lines and twenty options make 22 lines, of which the first three and the last five are
  // kept and the 14 between them are left out.
  std::string usage = "mcpe: unrecognized option '--fullscren'\nUsage: mcpe [OPTION]...\n";
  for (int i = 1; i <= 20; ++i) usage += "  --option-" + std::to_string(i) + "  what it does\n";
  const Case cases[] = {
      {"a cause before a usage text",
       usage,
       {"mcpe: unrecognized option '--fullscren'", "Usage: mcpe [OPTION]...", "  --option-1  what it does"},
       {"  --option-16  what it does", "  --option-17  what it does", "  --option-18  what it does",
        "  --option-19  what it does", "  --option-20  what it does"}},
      {"eight lines are all shown once",
       "1\n2\n3\n4\n5\n6\n7\n8\n",
       {"1", "2", "3", "4", "5", "6", "7", "8"},
       {}},
      {"nine are not", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", {"1", "2", "3"}, {"5", "6", "7", "8", "9"}},
      {"blank lines are not counted",
       "1\n\n2\n\n3\n\n4\n\n5\n\n6\n\n7\n\n8\n\n",
       {"1", "2", "3", "4", "5", "6", "7", "8"},
       {}},
      {"nothing", "", {}, {}},
  };
  test::TempDir dir;
  const auto log = dir.path() / "game.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening without the append flag empties the file, so each case starts afresh. The earlier
    // game's line is 23 bytes with its newline, the offset passed below.
    std::ofstream(log) << "an earlier game's line\n" << c.text;
    const EarlyOutput out = earlyOutput(log, 23, 3, 5);
    EXPECT_EQ(out.first, c.first);
    EXPECT_EQ(out.last, c.last);
  }
}

// The size taken before a game starts is the offset from which its output is read later, so it has
// to be measured before the game can write.
TEST(GameOutput, OnlyWhatThisGameAppendedIsRead) {
  test::TempDir dir;
  const auto log = dir.path() / "game.log";
  EXPECT_EQ(outputSize(log), 0u);
  EXPECT_TRUE(earlyOutput(log, 0, 3, 5).empty());

  std::ofstream(log) << "an earlier game\n";
  const std::uint64_t before = outputSize(log);
  EXPECT_EQ(before, 16u);
  EXPECT_TRUE(earlyOutput(log, before, 3, 5).empty());
  std::ofstream(log, std::ios::app) << "this one\n";
  EXPECT_EQ(earlyOutput(log, before, 3, 5).first, std::vector<std::string>{"this one"});

  // Replaced by something shorter meanwhile: all of it is this game's.
  std::ofstream(log) << "new\n";
  // The file is now 4 bytes long, less than the offset of 16, so reading begins at 0.
  EXPECT_EQ(earlyOutput(log, before, 3, 5).first, std::vector<std::string>{"new"});

  // Megabytes of output: only its start and its end are read, and the lines cut there are left out.
  {
    std::ofstream big(log);
    big << "an earlier game\n";
    for (int i = 0; i < 100000; ++i) big << "line " << i << " of the game's endless output\n";
  }
  const EarlyOutput two = earlyOutput(log, before, 2, 2);
  EXPECT_EQ(two.first, (std::vector<std::string>{"line 0 of the game's endless output",
                                                 "line 1 of the game's endless output"}));
  EXPECT_EQ(two.last, (std::vector<std::string>{"line 99998 of the game's endless output",
                                                "line 99999 of the game's endless output"}));
  // With 1000 lines allowed on each side, the number of bytes read has to be the limit, not the
  // number of lines.
  const EarlyOutput all = earlyOutput(log, before, 1000, 1000);
  // Near the end the numbers have five digits, which makes 40 bytes a line with its newline. The
  // division rounds down, as the line cut at the start of the tail is not counted.
  EXPECT_EQ(all.last.size(), kOutputTailBytes / 40);
  // The shortest lines, with one digit, take 36 bytes, and later ones are longer, so fewer than
  // this fit.
  ASSERT_LT(all.first.size(), kOutputTailBytes / 36);
  // Numbering starts at 0, so the last of n lines is n - 1; a line cut short at the end would not
  // match.
  EXPECT_EQ(all.first.back(),
            "line " + std::to_string(all.first.size() - 1) + " of the game's endless output");

  // A link is not followed, and a pipe is not waited on.
  std::ofstream(dir.path() / "secret") << "not the game's\n";
  // The target has text in it, so following the link would give a size and a line.
  std::filesystem::create_symlink(dir.path() / "secret", dir.path() / "link.log");
  EXPECT_EQ(outputSize(dir.path() / "link.log"), 0u);
  EXPECT_TRUE(earlyOutput(dir.path() / "link.log", 0, 3, 5).empty());
  // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);
  EXPECT_TRUE(earlyOutput(dir.path() / "fifo.log", 0, 3, 5).empty());
}

// The game as a shell command; the console lines of its start and end.
struct LaunchedGame {
  test::TempDir dir;
  // The order of the members matters: the launcher uses the queue and logs through the sink, so it
  // is declared after both and destroyed before them.
  fake::ManualQueue queue;
  util::log::RecordingSink lines;
  util::log::ScopedSink sink{lines.sink(), util::log::Level::info};
  GameLauncher launcher{queue};

  std::filesystem::path log() const { return dir.path() / "game.log"; }

  // The pid from "started the game: ... (pid N)".
  pid_t start(const std::string& script) {
    // A start that reports an error and a log without a pid both give -1, which the tests rule out
    // before going on.
    if (launcher.start({"/bin/sh", "-c", script}, log())) return -1;
    const std::string text = lines.allText();
    const auto at = text.find("(pid ");
    // Skips the five characters of "(pid "; stol stops at the closing bracket.
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(text.substr(at + 5)));
  }
  // Runs the launcher's once-a-second look, in steps of a second of the manual clock, until the
  // game's end is told (waiting for the process, not for the clock).
  std::optional<util::log::Record> end(std::chrono::seconds atMost) {
    for (auto waited = 0s; waited < atMost; waited += 1s) {
      // Waits up to 200 times 10 ms for the real process before the manual clock moves, so that a
      // slow machine does not change the seconds told in the message. Signal 0 only asks whether
      // the pid exists, which is still true of a zombie, hence the second check.
      for (int i = 0; i < 200 && ::kill(pid, 0) == 0 && !ended(); ++i) std::this_thread::sleep_for(10ms);
      queue.advance(1s);
      for (const auto& r : lines.records())
        if (r.text.starts_with("the game (pid")) return r;
    }
    return std::nullopt;
  }
  // The process has ended (a zombie until the launcher reaps it).
  bool ended() const {
    // The line reads like "123 (sh) Z ...". The name may itself hold brackets or spaces, so the
    // last closing bracket is looked for, and the state letter stands two places after it. No
    // bracket at all means the entry is gone, which counts as ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
  }
  // Set by the test from what start returns, before end is called, since end and ended both look
  // at it.
  pid_t pid = -1;
};

TEST(GameLauncher, AGameThatEndsWithinSecondsIsAWarningWithTheLinesThatSayWhy) {
  struct Case {
    const char* name;
    std::string script;
    std::string earlierLog;  // what game.log held before
    std::string expected;    // after "the game (pid N)"
  };
  // The first script writes seven lines, which are quoted in one list; the second writes 32, so
  // three and five are quoted. The silent one has an earlier game's line in its log, which must
  // not be taken for its own.
  const Case cases[] = {
      {"its bind refused",
       "for i in 1 2 3 4 5 6; do echo \"loading $i\"; done; printf 'bind 0.0.0.0:19132: \\033[31mAddress "
       "already in use\\033[0m\\n' >&2; exit 2",
       "an earlier game's line\n",
       " ended with exit status 2 within 1 s of its start. The lines it wrote to LOG: \"loading 1\" "
       "\"loading 2\" "
       "\"loading 3\" \"loading 4\" \"loading 5\" \"loading 6\" \"bind 0.0.0.0:19132: ?[31mAddress already "
       "in "
       "use?[0m\". Check the gameCommand setting, or run that command yourself to see why"},
      {"an option refused before its usage text",
       "echo \"mcpe: unrecognized option '--fullscren'\" >&2; echo 'Usage: mcpe [OPTION]...'; "
       "for i in $(seq 1 30); do echo \"  --option-$i  what it does\"; done; exit 64",
       "",
       " ended with exit status 64 within 1 s of its start. The first lines it wrote to LOG: \"mcpe: "
       "unrecognized option '--fullscren'\" \"Usage: mcpe [OPTION]...\" \"  --option-1  what it does\", and "
       "the "
       "last: \"  --option-26  what it does\" \"  --option-27  what it does\" \"  --option-28  what it "
       "does\" "
       "\"  --option-29  what it does\" \"  --option-30  what it does\". Check the gameCommand setting, or "
       "run "
       "that command yourself to see why"},
      {"ended by a signal, silent", "kill -9 $$", "an earlier game's line\n",
       " ended by signal 9 within 1 s of its start. It wrote nothing to LOG. Check the gameCommand "
       "setting, or run that command yourself to see why"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchedGame run;
    // Written before the start, so that it lies ahead of this game's output.
    std::ofstream(run.log()) << c.earlierLog;
    run.pid = run.start(c.script);
    ASSERT_GT(run.pid, 0) << run.lines.allText();
    const auto end = run.end(5s);
    ASSERT_TRUE(end) << run.lines.allText();
    EXPECT_EQ(end->level, util::log::Level::warn);
    std::string expected = "the game (pid " + std::to_string(run.pid) + ")" + c.expected;
    // The log is in a new temporary folder on each run, so its path is filled in here, as the pid
    // is above.
    expected.replace(expected.find("LOG"), 3, run.log().string());
    EXPECT_EQ(end->text, expected);
  }
}

TEST(GameLauncher, AGameThatRanLongerEndsWithAnInformation) {
  LaunchedGame run;
  // With exec the sleep takes over the shell's pid, so the signal ends the very process the
  // launcher watches and leaves no sleep behind.
  run.pid = run.start("echo playing; exec sleep 60");
  ASSERT_GT(run.pid, 0);
  // Moves the manual clock past the early stretch while the game still runs; no real time is
  // spent.
  run.queue.advance(kEarlyEnd);
  ::kill(run.pid, SIGTERM);
  const auto end = run.end(5s);
  ASSERT_TRUE(end) << run.lines.allText();
  EXPECT_EQ(end->level, util::log::Level::info);
  // The whole text is compared: a later end quotes no output and gives no advice about the
  // setting.
  EXPECT_EQ(end->text, "the game (pid " + std::to_string(run.pid) + ") ended by signal 15");
}

}  // namespace
}  // namespace zarn::platform::linux_impl
