/*
 * Turns session events and port-watch passes into console lines, keeping a little state between
 * calls. pagesReady arms one line about where the world is awaited, and the next portChecked
 * prints it. sessionStarted says whether players on the network can join and starts a timer that
 * reports a login still unfinished; sessionEnded clears what the session left behind and prints
 * the reason. A refusal to share the world's port is held at the start and becomes an error only
 * if a later pass still finds that world socket. portChecked has to run once per pass, after the
 * sessions have had theirs, because its count decides when that later pass has come.
 */
#include "app/console_lines.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "relay/ways_in.h"
#include "relay/wifi_choice.h"
#include "util/log.h"

namespace zarn::app {
namespace log = util::log;

void ConsoleLines::pagesReady() {
  const relay::WifiChoice choice = relay::chooseWifiAddress(sessions_.settings(), interfaces_.list());
  if (choice.problem) log::error(*choice.problem);
  if (choice.note) log::info(*choice.note);
  // Only armed here: the port watch has yet to look, so it is not known whether a world is open
  // already.
  worldLineDue_ = true;
}

void ConsoleLines::whereTheWorldIs() {
  // A world that is open starts its session in this very pass, whose lines say so.
  if (sessions_.worldSeen()) return;
  const relay::RelaySettings& s = sessions_.settings();
  const std::string at = s.gameHost + ":" + std::to_string(s.gamePort);
  if (const auto& other = sessions_.anotherUsersWorldSeen()) {
    // The uid may be unknown, and then the line leaves the user out. With uid 1000 it begins
    // "waiting for a world of user 1000 on".
    const auto ownUid = portTable_.ownUid();
    log::info("waiting for a world " + (ownUid ? "of user " + std::to_string(*ownUid) + " " : std::string()) +
              "on " + at + ": the one open there is another user's (uid " +
              std::to_string(other->socket.uid) + "), which zarn does not host");
    return;
  }
  log::info("waiting for the world on " + at +
            ": open a world in the game; hosting starts as soon as it is there");
}

// Takes the first table entry that has the players' port and also passes reachesHost for the
// session's network address; the port alone is not enough. An empty result means either that the
// table could not be read or that no entry matched, and the two are not told apart.
std::optional<std::string> ConsoleLines::holderOfWifiPort() {
  const auto entries = portTable_.read();
  if (!entries) return std::nullopt;
  const std::uint16_t port = sessions_.settings().wifiPort;
  for (const platform::UdpTableEntry& e : *entries) {
    if (e.localPort != port || !platform::reachesHost(e, sessions_.wifiAddress())) continue;
    const std::string at = e.localAddress + ":" + std::to_string(port);
    if (auto who = portTable_.holderOf(e.inode)) return *who + " on " + at;
    return "a program of another user on " + at;
  }
  return std::nullopt;
}

void ConsoleLines::sessionStarted() {
  inSession_ = true;
  refusalToConfirm_.reset();
  // The serial is captured by value at the start, so a check that fires during a later session
  // sees a different serial and stays silent.
  loginCheck_ = queue_.startTimer(platform::seconds(kLoginSilenceSeconds),
                                  [this, serial = sessions_.sessionSerial()] { loginStillRunning(serial); });
  const relay::Session* session = sessions_.session();
  const relay::RelaySettings& s = sessions_.settings();
  const std::string address = sessions_.wifiAddress();
  const std::string port = std::to_string(s.wifiPort);
  // The conditional makes a temporary copy, which the const reference keeps alive until the
  // function returns. It is a snapshot, and empty when there is no session.
  const auto& beside = session ? session->worldBeside : std::nullopt;
  if (beside && beside->sharing.shared() && session->wifiSocket)
    log::info("the game's world socket (" + beside->world.localAddress + ":" + std::to_string(s.gamePort) +
              (beside->sharing.holder.empty() ? "" : ", " + beside->sharing.holder) +
              ") now shares its port: what players send to " + address + ":" + port + " comes to zarn");
  // The order of the branches matters. An open socket comes first, whatever the switch says, and a
  // refused sharing comes before a bind error, so that a session with both waits for confirmation
  // instead of being reported at once.
  if (session && session->wifiSocket && !switches_.localWiFiOn) {
    // zarn listens, but the dispatcher turns every datagram on that socket away.
    log::info("session started (the game's world is there; logging in…): " +
              relay::networkTurnedAway(switches_, sessions_.signIn().signedIn().has_value(),
                                       " once the fake player is in the world"));
    // The socket did open, so an error logged earlier under playersPort no longer holds, even with
    // the network switched off.
    log::stateEnded(log::states::playersPort);
  } else if (session && session->wifiSocket) {
    std::string line = "session started: players on the network join at " + address + ":" + port +
                       " once the fake player is in the world (the game's world is there; logging in…). ";
    if (session->discoveryBindProblem.empty()) {
      line += "Their game lists the world among its local worlds; where it does not, they add the server " +
              address + " port " + port + " by hand";
    } else {
      line += "Their game's search for local worlds gets no answer (cannot listen on " +
              session->discoveryBindProblem + "): they add the server " + address + " port " + port +
              " by hand";
    }
    log::info(line);
    log::stateEnded(log::states::playersPort);
  } else if (beside && !beside->sharing.shared()) {
    // The session starts before portChecked counts the current pass, hence the 1. If passes_ is 4
    // here, 5 is stored; portChecked then counts to 5 and returns, and at 6 it looks at the table.
    refusalToConfirm_ = RefusalToConfirm{sessions_.sessionSerial(), beside->world.inode, passes_ + 1};
  } else if (session && session->wifiBindError) {
    log::error("players on the network cannot join: " +
                   relay::bindAdvice({address, s.wifiPort, session->wifiBindError, "wifiPort",
                                      s.wifiAddress ? "wifiAddress" : "", holderOfWifiPort()}),
               log::states::playersPort);
  } else {
    // With neither a socket nor a bind error, the choice is made again from the present
    // interfaces. They may have changed since the start, so the choice may hold no problem, and
    // the fallback text covers that.
    const relay::WifiChoice choice = relay::chooseWifiAddress(s, interfaces_.list());
    log::error("session started, but players on the network cannot join: " +
                   choice.problem.value_or("no network address was found"),
               log::states::playersPort);
  }
}

void ConsoleLines::switchesChanged(const config::HostingSwitches& before) {
  // switches_ already holds the new values, so comparing it with the old ones finds the change.
  // Outside a session nothing is said, since sessionStarted reads the switch itself.
  if (!inSession_ || before.localWiFiOn == switches_.localWiFiOn) return;
  const relay::Session* session = sessions_.session();
  if (!session) return;
  if (!switches_.localWiFiOn) {
    log::info("from now on, " +
              relay::networkTurnedAway(switches_, sessions_.signIn().signedIn().has_value()));
    return;
  }
  const std::string on = "\"on the network\" is on again in the active hosting configuration";
  if (!session->wifiSocket) {
    log::info(on + ", but players on the network still cannot join zarn (see above)");
    return;
  }
  log::info(on + ": players on the network can join at " + sessions_.wifiAddress() + ":" +
            std::to_string(sessions_.settings().wifiPort) +
            (session->login.fakePlayerLoggedIn() ? "" : " once the fake player is in the world"));
}

void ConsoleLines::portChecked() {
  ++passes_;
  // The exchange clears the flag, so each call of pagesReady leads to one such line at most.
  if (std::exchange(worldLineDue_, false)) whereTheWorldIs();
  if (!refusalToConfirm_ || passes_ <= refusalToConfirm_->pass) return;
  const relay::Session* session = sessions_.session();
  // The serial ties the refusal to the session that met it, and worldBeside is checked because the
  // warning below dereferences it.
  if (!session || refusalToConfirm_->serial != sessions_.sessionSerial() || !sessions_.worldActive() ||
      !session->worldBeside) {
    refusalToConfirm_.reset();  // the world went: nothing to say of it
    return;
  }
  const auto table = portTable_.read();
  if (!table) return;  // no look this time: the next pass looks
  // Taken out only after the table was read, so a failed read leaves the refusal for the next
  // pass. From here it is settled once, dropped or printed.
  const std::uint64_t inode = std::exchange(refusalToConfirm_, std::nullopt)->inode;
  // Compared by inode, not by address: a world reopened on the same port has a new socket and does
  // not count as the refused one.
  if (std::none_of(table->begin(), table->end(),
                   [&](const platform::UdpTableEntry& e) { return e.inode == inode; }))
    return;  // its socket went, and the next pass ends the session
  const relay::RelaySettings& s = sessions_.settings();
  const relay::PlayersPortPlace place{s.gameHost, s.gamePort, sessions_.wifiAddress(), s.wifiPort};
  log::error(relay::directPlayersWarning(*session->worldBeside, place), log::states::playersPort);
}

void ConsoleLines::loginStillRunning(std::uint64_t serial) {
  const relay::Session* session = sessions_.session();
  if (!session || serial != sessions_.sessionSerial() || !sessions_.worldActive()) return;
  if (session->login.fakePlayerLoggedIn()) return;
  const relay::RelaySettings& s = sessions_.settings();
  // The cast keeps the text short: to_string of the double 10.0 would give "10.000000".
  std::string line = "the fake player is not in the world after " +
                     std::to_string(static_cast<int>(kLoginSilenceSeconds)) + " s (login step " +
                     std::to_string(session->login.handshakeStepIndex()) + "): ";
  // An empty lastGameAnswer means the game has not answered in this session. The socket's presence
  // then separates a silent game from a world that may not be open.
  if (session->lastGameAnswer.empty() && sessions_.worldSeen()) {
    // The world's socket is in the table, so the question is not whether a world is open.
    const auto holder = portTable_.holderOf(sessions_.worldSocket());
    line += "the game at " + s.gameHost + ":" + std::to_string(s.gamePort) +
            " has not answered it at all, though the world's socket is there" +
            (holder ? " (held by " + *holder + ")" : std::string()) +
            ": the game may be hung or busy. Hosting goes on once it answers";
  } else if (session->lastGameAnswer.empty()) {
    line += "the game at " + s.gameHost + ":" + std::to_string(s.gamePort) +
            " has not answered it at all. Is a world open in the game, on that port?";
  } else {
    // Read only in this branch, where an answer exists and its time has a meaning. The cast drops
    // fractions, so 2.9 s is shown as 2.
    const auto ago =
        std::chrono::duration_cast<std::chrono::seconds>(queue_.now() - session->lastGameAnswerAt);
    line += "the game last answered with " + session->lastGameAnswer + ", " + std::to_string(ago.count()) +
            " s ago. Players can still join; the game's version may not match the configuration";
  }
  log::warn(line);
}

void ConsoleLines::sessionEnded() {
  // Both are cleared before the early return below, so that no path leaves a check or a refusal
  // behind.
  loginCheck_ = {};
  refusalToConfirm_.reset();
  // An end without a running session (the application coming to the front) says nothing.
  if (!std::exchange(inSession_, false)) return;
  // With the world gone, nobody reaches it past zarn, and a busy port waits for the next session.
  log::stateEnded(log::states::playersPort);
  const auto& end = sessions_.lastEnd();
  std::string line = "session ended: ";
  line += end ? std::string(relay::sessionEndText(end->reason)) : std::string("for no known reason");
  if (end && !end->players.empty()) {
    line += "; dropped ";
    for (std::size_t i = 0; i < end->players.size(); ++i)
      line += (i ? ", " : "") + log::outside(end->players[i]);
  } else {
    line += "; no player was in";
  }
  // An end caused by a join gets no sentence about the next start, unlike the two cases below.
  if (end && relay::endedByJoin(end->reason)) {
    log::info(line);
  } else if (sessions_.worldSeen() && end &&
             (end->reason == relay::SessionEndReason::gameStoppedAnswering ||
              end->reason == relay::SessionEndReason::gameDroppedFakePlayer)) {
    // Its socket is still there: the next session waits for the game to answer there.
    log::info(line + ". The next session starts once the game answers again");
  } else {
    // Also reached when no end was recorded, or when the game stopped answering and its socket is
    // gone too.
    log::info(line + ". The next session starts when a world is open in the game");
  }
}

}  // namespace zarn::app
