#include "app/console_lines.h"

#include <utility>

#include "relay/wifi_choice.h"
#include "util/log.h"

namespace zarn::app {
namespace log = util::log;

void ConsoleLines::pagesReady() {
  const relay::RelaySettings& s = sessions_.settings();
  log::info("waiting for the world on " + s.gameHost + ":" + std::to_string(s.gamePort) +
            ": open a world in the game; hosting runs while this page is in the background");
  const relay::WifiChoice choice = relay::chooseWifiAddress(s, interfaces_.list());
  if (choice.problem) log::error(*choice.problem);
  if (choice.note) log::info(*choice.note);
}

void ConsoleLines::sessionStarted() {
  inSession_ = true;
  const relay::Session* session = sessions_.session();
  const relay::RelaySettings& s = sessions_.settings();
  const std::string port = std::to_string(s.wifiPort);
  if (session && session->wifiSocket) {
    log::info("session started: players on the network join at " + sessions_.wifiAddress() + ":" + port);
  } else if (session && session->wifiBindError) {
    log::error(
        "players on the network cannot join: cannot listen on " + sessions_.wifiAddress() + ":" + port +
        ": " + session->wifiBindError.message() +
        ". Another program may hold that port (a second zarn, a game server): stop it, or set wifiPort "
        "to a free port");
  } else {
    const relay::WifiChoice choice = relay::chooseWifiAddress(s, interfaces_.list());
    log::error("session started, but players on the network cannot join: " +
               choice.problem.value_or("no network address was found"));
  }
}

void ConsoleLines::sessionEnded() {
  // The page coming to the front ends a session that may never have started.
  if (!std::exchange(inSession_, false)) return;
  log::info("session ended; the next starts when the world is open and this page is in the background");
}

}  // namespace zarn::app
