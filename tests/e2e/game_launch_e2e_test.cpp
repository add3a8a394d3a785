// The game of the gameCommand setting with the real executable: zarn started again while the game
// an earlier run started still holds its world starts no second one, and says why; a game that
// ends within seconds of its start is a warning with its exit status and the lines that name its
// cause.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "fakes/fake_game.h"
#include "hosted_world.h"
#include "zarn_process.h"

namespace zarn::e2e {
namespace {

using fakes::FakeGame;
using namespace std::chrono_literals;

// Whether a socket holds 0.0.0.0:port (a bind there without address reuse is refused).
bool portHeld(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool held = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return held;
}

std::string processName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The pid in "started the game: ... (pid N)", or -1.
pid_t startedGame(ZarnProcess& zarn) {
  const auto line = zarn.waitForConsole("started the game: ");
  if (!line) return -1;
  const auto at = line->find("(pid ");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(line->substr(at + 5)));
}

TEST(GameLaunchE2E, ZarnStartedAgainBesideTheGameItStartedRunsNoSecond) {
  const std::uint16_t port = freeUdpPortBelowEphemeral(FakeGame::kEveryAddress);
  nlohmann::json settings = hostingSettings(port, "127.0.0.27", port);
  settings["gameCommand"] = {ZARN_STAND_IN_GAME, "--address",          FakeGame::kEveryAddress,
                             "--port",           std::to_string(port), "--stay"};

  // The first run starts the game, which opens its world and stays when zarn ends.
  pid_t game = -1;
  {
    ZarnProcess first(settings, ZarnProcess::Launch{.captureConsole = true});
    ASSERT_TRUE(first.started()) << first.firstLine();
    game = startedGame(first);
    ASSERT_GT(game, 0) << first.console();
    for (int i = 0; i < 200 && !portHeld(port); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(portHeld(port)) << "the game did not open its world\n" << first.console();
    // Its main loop runs (and so answers SIGTERM) once the page's bridge answers.
    ASSERT_TRUE(BridgeClient::connect(first.port(), first.token(), first.origin()));
    EXPECT_EQ(first.stop(), 0) << first.console();
  }
  ASSERT_EQ(::kill(game, 0), 0) << "the game ended with zarn";

  // The next run finds the world there: no second game, and the line says why.
  ZarnProcess again(settings, ZarnProcess::Launch{.captureConsole = true});
  ASSERT_TRUE(again.started()) << again.firstLine();
  const std::string notRun = "the game is already running (a world holds 0.0.0.0:" + std::to_string(port) +
                             ": " + processName(game) + " (pid " + std::to_string(game) +
                             ")): gameCommand is not run";
  const auto line = again.waitForConsole("the game is already running");
  ASSERT_TRUE(line) << again.console();
  EXPECT_NE(line->find(notRun), std::string::npos) << *line;
  auto bridge = BridgeClient::connect(again.port(), again.token(), again.origin());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(startPageInBackground(*bridge));
  // It hosts the world that is there, and nothing was started beside it.
  EXPECT_TRUE(again.waitForConsole("session started")) << again.console();
  EXPECT_EQ(again.console().find("started the game:"), std::string::npos) << again.console();
  EXPECT_TRUE(again.running());

  bridge.reset();
  again.stop();
  ::kill(game, SIGTERM);
  for (int i = 0; i < 100 && ::kill(game, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
}

TEST(GameLaunchE2E, AGameThatEndsAtOnceIsAWarningWithTheLinesThatNameItsCause) {
  struct Case {
    const char* name;
    std::string script;
    int status;
    std::string lines;  // after "s of its start. " in the warning, LOG for the log's path
  };
  const Case cases[] = {
      // A game that fails as a second one beside a world would: it prints as it loads, then the
      // bind's refusal, with colours.
      {"its bind refused",
       "for i in 1 2 3 4 5 6; do echo \"loading $i\"; done; "
       "printf '\\033[31mcannot bind 0.0.0.0:19132: Address already in use\\033[0m\\n' >&2; exit 2",
       2,
       "The lines it wrote to LOG: \"loading 1\" \"loading 2\" \"loading 3\" \"loading 4\" \"loading 5\" "
       "\"loading 6\" \"?[31mcannot bind 0.0.0.0:19132: Address already in use?[0m\""},
      // A mistyped option: the cause comes first, then a usage text longer than what is shown.
      {"an option refused before its usage text",
       "echo \"mcpe: unrecognized option '--fullscren'\" >&2; echo 'Usage: mcpe [OPTION]... [WORLD]'; "
       "for i in $(seq 1 40); do echo \"  --option-$i  what option $i does\"; done; exit 64",
       64,
       "The first lines it wrote to LOG: \"mcpe: unrecognized option '--fullscren'\" \"Usage: mcpe "
       "[OPTION]... [WORLD]\" \"  --option-1  what option 1 does\", and the last: \"  --option-36  what "
       "option "
       "36 does\" \"  --option-37  what option 37 does\" \"  --option-38  what option 38 does\" \"  "
       "--option-39  "
       "what option 39 does\" \"  --option-40  what option 40 does\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnProcess zarn({{"webServiceHost", "127.0.0.1:9"}, {"gameCommand", {"/bin/sh", "-c", c.script}}},
                     ZarnProcess::Launch{.captureConsole = true,
                                         .dataFiles = {{"game.log", "what an earlier game wrote\n"}}});
    ASSERT_TRUE(zarn.started()) << zarn.firstLine();
    const pid_t game = startedGame(zarn);
    ASSERT_GT(game, 0) << zarn.console();
    const std::string status = "ended with exit status " + std::to_string(c.status);
    const auto line = zarn.waitForConsole(status);
    ASSERT_TRUE(line) << zarn.console();
    const std::string log = (zarn.dir() / "data" / "game.log").string();
    EXPECT_NE(line->find(" warn  the game (pid " + std::to_string(game) + ") " + status + " within "),
              std::string::npos)
        << *line;
    std::string lines = c.lines;
    lines.replace(lines.find("LOG"), 3, log);
    EXPECT_TRUE(line->ends_with(" s of its start. " + lines +
                                ". Check the gameCommand setting, or run that command yourself to see why"))
        << *line;
    EXPECT_TRUE(zarn.running());
  }
}

}  // namespace
}  // namespace zarn::e2e
