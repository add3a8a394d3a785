// The stand-in game as a program of its own, for tests in which zarn starts the game: its world
// on --address (every address unless told) at --port (19132 unless told), until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "fakes/fake_game.h"

int main(int argc, char** argv) {
  zarn::fakes::FakeGame::Options options;
  options.address = zarn::fakes::FakeGame::kEveryAddress;
  options.port = 19132;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    if (key == "--address") options.address = argv[i + 1];
    if (key == "--port") options.port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
  }
  // Blocked before the game's thread starts, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  zarn::fakes::FakeGame game(options);
  std::cout << "the world listens on " << options.address << ":" << game.port() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
