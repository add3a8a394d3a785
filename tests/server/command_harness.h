// A harness for chat-command tests: a hosted world's rules on a manual clock (RulesFixture: the
// real frame processor, the interpreter, a recording injector), the owner Bob (number 0) and two
// remote WiFi players, Alex (1) and Cleo (2) in the group "Default", and readers for everything a
// command does: the notices each player got, the packets put into the traffic, the web requests
// sent, the ban list and the player files in a data folder of the test's own.
//
// How to use it:
//
//   class GiveTest : public CommandHarness {};
//   TEST_F(GiveTest, Something) {
//     const CommandCase cases[] = {
//         {"the owner's list", owner, ".l", {"[List] ID Name (Who) [PermGroup] [Modes]", ...}},
//         {"a player's", alex, ".l", {...}},
//     };
//     runCases(cases);
//   }
//
// runCases types each line as its player, past the repeat window of the one before, and compares
// the player's answers (whole notices with their headers, his echo left out) with the case's.
// Step by step: type(alex, ".kick Cleo bye"); then answers(alex), notices(cleo),
// injected(Path::CS, cleo); queue.advanceSeconds(1) runs what a command left for later;
// webRequests() lists the requests sent to the web service. Set relayHosting and signedInId to
// have the registry's player count go out as a web request.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "account/web_request.h"
#include "platform/fake/fake_device.h"
#include "platform/fake/fake_http.h"
#include "relay/player_count_report.h"
#include "relay/relay_test_support.h"
#include "rules_fixture.h"

namespace zarn::server::testing {

// One line typed by `who` and the answers he gets, in order.
struct CommandCase {
  const char* name;
  PlayerPtr who;
  std::string line;
  std::vector<std::string> answers;
};

class CommandHarness : public RulesFixture {
 protected:
  using Path = RecordingInjector::Path;

  CommandHarness() {
    owner = players.hostPlayer;
    alex = addPlayer("Alex", 5);
    players.setPlayerNumber(alex, 1);
    alex->clientID = "A1A1A1A1A1A1A1A1";
    cleo = addPlayer("Cleo", 6);
    players.setPlayerNumber(cleo, 2);
    cleo->clientID = "C2C2C2C2C2C2C2C2";
    players.lastPlayerId() = 2;
    players.setCountReport(&countReport);
    banList.loadBanList();
  }

  // `who` types `line` (the owner's line reaches us on its way to the fake player).
  Outcome type(const PlayerPtr& who, std::string_view line) {
    if (who == players.hostPlayer)
      return run(chatPacket(who->name, line), codec::DirectionToFakePlayer, players.fakePlayer);
    return run(chatPacket(who->name, line), codec::DirectionToServer, who);
  }

  // Every notice `player` got, with its header; a notice wrapped over several lines is joined
  // again (each line but a notice's last ends with a space).
  std::vector<std::string> notices(const PlayerPtr& player) const {
    std::vector<std::string> out;
    std::string header;
    bool open = false;
    for (const std::string& line : lines(player)) {
      if (open && line.starts_with(header)) {
        out.back() += line.substr(header.size());
      } else {
        out.push_back(line);
        const auto end = line.starts_with("[") ? line.find("] ") : std::string::npos;
        header = end == std::string::npos ? std::string() : line.substr(0, end + 2);
      }
      open = out.back().ends_with(' ');
    }
    return out;
  }

  // The notices `player` got after typing `line`, without the echo of that line.
  std::vector<std::string> answers(const PlayerPtr& player, std::string_view line = {}) const {
    std::vector<std::string> out = notices(player);
    if (!out.empty() && !line.empty() && out.front() == line) out.erase(out.begin());
    return out;
  }

  // Each case on a fresh record of what was sent, past the repeat window.
  void runCases(std::span<const CommandCase> cases) {
    for (const CommandCase& c : cases) {
      SCOPED_TRACE(c.name);
      injector.sent.clear();
      queue.advanceSeconds(1);
      EXPECT_EQ(type(c.who, c.line).kind, Outcome::dropped) << "a command line never goes on";
      EXPECT_EQ(answers(c.who, c.line), c.answers);
    }
  }

  // The hex texts put into the traffic on `path` (for `player`, when given), chat lines left out.
  std::vector<std::string> injected(Path path, const PlayerPtr& player = nullptr) const {
    std::vector<std::string> out;
    for (const auto& s : injector.sent) {
      if (s.path != path || (player && s.player != player)) continue;
      const util::Bytes b = util::dataFromHexString(s.hex);
      if (!b.empty() && b[0] == ids.TEXT_PACKET) continue;
      out.push_back(s.hex);
    }
    return out;
  }
  // The players made invisible (Hide) or visible again (Unhide), in order.
  std::vector<PlayerPtr> visibilityChanges(Path path) const {
    std::vector<PlayerPtr> out;
    for (const auto& s : injector.sent)
      if (s.path == path) out.push_back(s.player);
    return out;
  }

  // The URLs of the web-service requests sent so far.
  std::vector<std::string> webRequests() const {
    std::vector<std::string> out;
    for (const auto& r : http.requests()) out.push_back(r.url);
    return out;
  }

  // The stored ban list file's text.
  std::string banFile() const { return documents.read(kBanListFile).value_or(""); }

  PlayerPtr owner, alex, cleo;

  platform::fake::FakeHttpClient http;
  platform::fake::FakeDeviceInfo device;
  account::WebRequests web{settings, script, http, device};
  // The relay-server path and the sign-in as the count report reads them.
  struct SignedInAs final : relay::SignedInPerson {
    explicit SignedInAs(const std::optional<std::string>& i) : id(i) {}
    std::optional<players::OwnerIdentity> signedIn() const override {
      if (!id) return std::nullopt;
      return players::OwnerIdentity{*id, "", std::nullopt};
    }
    const std::optional<std::string>& id;
  };
  relay::testing::Calls relayCalls;
  relay::testing::RecordingRelayServer relayServer{relayCalls};
  bool& relayHosting = relayServer.hosting;
  std::optional<std::string> signedInId;
  SignedInAs signIn{signedInId};
  relay::WebPlayerCountReport countReport{web, relayServer, signIn};
};

}  // namespace zarn::server::testing
