#include "relay/session.h"

#include <algorithm>

#include "relay/injection.h"
#include "relay/port_watch.h"
#include "relay/raknet_datagrams.h"
#include "util/hex.h"
#include "util/log.h"

namespace zarn::relay {

namespace {
std::uint16_t portSetting(const platform::Settings& s, std::string_view key, std::uint16_t fallback) {
  const std::int64_t v = s.getInt(key, fallback);
  return v >= 1 && v <= 65535 ? static_cast<std::uint16_t>(v) : fallback;
}
}  // namespace

RelaySettings RelaySettings::fromSettings(const platform::Settings& s) {
  RelaySettings r;
  r.gameHost = s.getString("gameHost", r.gameHost);
  if (r.gameHost.empty()) r.gameHost = "127.0.0.1";
  r.gamePort = portSetting(s, "gamePort", r.gamePort);
  r.wifiInterface = s.getString("wifiInterface", r.wifiInterface);
  const std::string address = s.getString("wifiAddress");
  if (!address.empty()) r.wifiAddress = address;
  r.wifiPort = portSetting(s, "wifiPort", r.wifiPort);
  r.codec = codec::codecOptionsFromSettings(s);
  return r;
}

std::string_view sessionEndText(SessionEndReason reason) {
  switch (reason) {
    case SessionEndReason::worldClosed:
      return "the world closed in the game";
    case SessionEndReason::joinedServerByAddress:
      return "the game joined a server by its address (hosting resumes on Leave)";
    case SessionEndReason::joinedThroughRelay:
      return "the game joined a world through the relay server (hosting resumes on Leave)";
    case SessionEndReason::noGameAnswers:
      return "no game answers on the game's port";
    case SessionEndReason::gameStoppedAnswering:
      return "the game stopped answering";
    case SessionEndReason::gameDroppedFakePlayer:
      return "the game disconnected the fake player";
    case SessionEndReason::listingRefused:
      return "the web service refused the listing";
    case SessionEndReason::applicationActive:
      return "the application came to the front";
  }
  return "ended";
}

bool endedByJoin(SessionEndReason reason) {
  return reason == SessionEndReason::joinedServerByAddress || reason == SessionEndReason::joinedThroughRelay;
}

std::string describeGameDatagram(std::span<const std::uint8_t> d) {
  if (d.empty()) return "an empty datagram";
  const std::uint8_t id = d[0];
  switch (id) {
    case kIdUnconnectedPong:
      return "an unconnected pong";
    case kIdOpenConnectionReply1:
      return "an open connection reply (1)";
    case kIdOpenConnectionReply2:
      return "an open connection reply (2)";
    case kIdConnectionRequestAccepted:
      return "a connection acceptance";
    case 0x19:
      return "an incompatible protocol answer";
    case 0x14:
      return "a no-free-connections answer";
  }
  if (id >= 0x80 && id <= 0x8F) return "a data frame";
  if (id == kIdAck) return "an acknowledgement";
  if (id == 0xA0) return "a negative acknowledgement";
  return "a datagram of type 0x" + util::stringWithHexFromData(d.first(1));
}

// --- Session -------------------------------------------------------------------------------------

Session::Session(RandomSource& random, const codec::CodecOptions& codec)
    : splitFragments(codec::makeSplitStore(codec)), login(random) {}

Session::~Session() {
  closeSockets();
}

void Session::closeSockets() {
  for (auto& socket : std::exchange(discoverySockets, {})) socket->close();
  if (wifiSocket) std::exchange(wifiSocket, nullptr)->close();
  if (fakePlayerSocket) std::exchange(fakePlayerSocket, nullptr)->close();
}

void Session::sendAsFakePlayer(util::Bytes datagram) {
  if (!fakePlayerSocket || datagram.empty()) return;
  renumberFakePlayerFrame(datagram, fakePlayerSequence, handshakeAckSequence, login.fakePlayerLoggedIn());
  fakePlayerSocket->send(datagram);
}

// --- Sessions ------------------------------------------------------------------------------------

Sessions::Sessions(Platform platform, players::PlayerRegistry& players,
                   const std::vector<config::HandshakeStep>& steps, RelaySettings settings,
                   const SignedInPerson& signIn)
    : platform_(platform),
      players_(players),
      steps_(steps),
      settings_(std::move(settings)),
      signIn_(signIn) {}

Sessions::~Sessions() {
  // Every socket made here reports to this object: none may outlive it open.
  closePlayerSockets();
  if (worldPingSocket_) worldPingSocket_->close();
  if (session_) {
    session_->closeSockets();
    players_.forgetLent();
  }
}

void Sessions::retireSession() {
  closePlayerSockets();
  players_.giveBack();
  if (!session_) return;
  session_->closeSockets();
  // A packet rule may end the session in the middle of a frame whose split store is being read.
  platform_.queue.post([ended = std::shared_ptr<Session>(std::move(session_))] {});
}

void Sessions::closePlayerSockets() {
  for (const auto& [key, record] : players_.records())
    if (record->serverSocket) record->serverSocket->close();
}

std::uint32_t Sessions::random() {
  return random_->next();
}

platform::UdpCallbacks Sessions::errorCallbacks() {
  platform::UdpCallbacks callbacks;
  callbacks.onReceiveError = [this](platform::UdpSocket& s, std::error_code e) {
    sink_->didNotReceiveDatagram(s, e);
  };
  callbacks.onSendError = [this](platform::UdpSocket& s, std::error_code e) {
    drops_.add(util::DropReason::sendFailed);  // the socket would not take it
    sink_->didNotSendDatagram(s, e);
  };
  callbacks.drops = &drops_;  // a datagram too large to hold, dropped whole
  return callbacks;
}

platform::UdpSocketPtr Sessions::createSocket(DatagramHandler& handler) {
  platform::UdpCallbacks callbacks = errorCallbacks();
  callbacks.onBatch = [&handler](platform::UdpSocket& s, std::span<const platform::ReceivedDatagram> batch) {
    handler.datagrams(s, batch);
  };
  return platform_.udp.create(std::move(callbacks));
}

platform::UdpSocketPtr Sessions::createPlayerSocket(const players::PlayerPtr& record) {
  platform::UdpCallbacks callbacks = errorCallbacks();
  callbacks.onBatch = [this, weak = std::weak_ptr(record)](
                          platform::UdpSocket& s, std::span<const platform::ReceivedDatagram> batch) {
    if (const players::PlayerPtr r = weak.lock()) sink_->playerBatch(r, s, batch);
  };
  return platform_.udp.create(std::move(callbacks));
}

util::Bytes Sessions::constructPing(std::uint8_t identifier) {
  return UnconnectedPing::build(identifier, random());
}

bool Sessions::getWiFiAddress() {
  if (settings_.wifiAddress) {
    wifiAddress_ = *settings_.wifiAddress;
    return true;
  }
  const auto list = platform_.interfaces.list();
  if (!list) return false;
  const auto address = platform::firstIpv4Address(*list, settings_.wifiInterface);
  if (!address) return false;
  wifiAddress_ = *address;
  return true;
}

void Sessions::resetGamePorts() {
  gamePort_ = 0;
  gamePortHeard_ = false;
  knownGamePorts_.clear();
  gameCandidates_.clear();
}

bool Sessions::countedNow(std::uint16_t port) {
  const auto contains = [port](std::span<const std::uint16_t> ports) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  };
  // The port the game showed stands until a pass no longer finds its socket.
  if ((gamePortHeard_ && port == gamePort_) || contains(knownGamePorts_) ||
      (worldSeen_ && port == settings_.gamePort))
    return true;
  // A socket opened since the last pass (the game's, when it starts looking for worlds) is in the
  // table already: read it again, at most once per kFreshReadInterval so that a stray sender's
  // datagrams cost no more than that.
  const platform::TimePoint now = platform_.queue.now();
  if (lastFreshRead_ && now - *lastFreshRead_ < kFreshReadInterval) return false;
  lastFreshRead_ = now;
  const auto table = platform_.portTable.read();
  return table && contains(countedPorts(table, platform_.udp.ownSocketInodes(), platform_.portTable.ownUid(),
                                        settings_.gameHost));
}

bool Sessions::takeGameDatagram(const platform::ReceivedDatagram& d) {
  if (!d.host || *d.host != settings_.gameHost || d.port == 0 || !countedNow(d.port)) {
    drops_.add(util::DropReason::foreignGamePort);
    // Whose it was, the next pass looks up (at most once a second, whatever arrives).
    if (d.host && *d.host == settings_.gameHost && d.port != 0 && !gamePortHeard_) refusedGamePort_ = d.port;
    return false;
  }
  gamePort_ = d.port;
  gamePortHeard_ = true;
  return true;
}

void Sessions::sendToGame(platform::UdpSocket& local, util::ByteView datagram) {
  // The game's world socket, or its client's port as the game showed it: there alone.
  if (gamePort_ != 0 && (gamePortHeard_ || gamePort_ == settings_.gamePort)) {
    local.sendTo(datagram, settings_.gameHost, gamePort_);
    return;
  }
  // Only the world's advertisement goes to every candidate: the rest of a connection follows the
  // game's own datagrams, and another program is not sent what it cannot have asked for.
  if (gameCandidates_.empty() || !UnconnectedPong::is(datagram))
    return drops_.add(util::DropReason::noRecord);  // nowhere to go yet
  for (const std::uint16_t port : gameCandidates_) local.sendTo(datagram, settings_.gameHost, port);
}

void Sessions::worldStart() {
  worldActive_ = true;
  ++sessionSerial_;

  // The previous session (if a mid-login time-out left one open) closes its sockets here.
  retireSession();
  session_ = std::make_unique<Session>(*random_, settings_.codec);
  Session& s = *session_;
  players_.lend(s.records);

  if (getWiFiAddress()) {
    platform::UdpCallbacks wifi = errorCallbacks();
    wifi.onBatch = [this](platform::UdpSocket& socket, std::span<const platform::ReceivedDatagram> batch) {
      sink_->wifiBatch(socket, batch);
    };
    s.wifiSocket = platform_.udp.create(std::move(wifi));
    // A port we cannot have stays closed: a receive would bind the socket to a random port, where
    // no player looks.
    s.wifiBindError = bindPlayersPort(s);
    if (s.wifiBindError) {
      s.wifiSocket->close();
      s.wifiSocket.reset();
    } else {
      s.wifiSocket->receiveOnce();
      openDiscoverySockets(s);
    }
  }

  platform::UdpCallbacks fake = errorCallbacks();
  fake.onDatagram = [this](platform::UdpSocket& socket, std::span<const std::uint8_t> data,
                           const std::string&, std::uint16_t) {
    if (session_ && session_->fakePlayerSocket.get() == &socket) {
      session_->lastGameAnswer = describeGameDatagram(data);
      session_->lastGameAnswerAt = platform_.queue.now();
    }
    sink_->fakePlayerDatagram(socket, data);
    return true;
  };
  s.fakePlayerSocket = platform_.udp.create(std::move(fake));
  s.fakePlayerSocket->connect(settings_.gameHost, settings_.gamePort);
  s.fakePlayerSocket->receiveOnce(s.login.receiveTimeout());

  players_.fakePlayer = players::makeFakePlayer();
  players_.hostPlayer = players::makeOwnerPlayer(s.fakePlayerSocket, signIn_.signedIn());
  players_.put(std::string(players::kOwnerKey), players_.hostPlayer);
  for (SessionListener* listener : listeners_) listener->sessionStarted();

  // Step 0 goes out as it stands, as a whole datagram. An entry without a login script sends
  // nothing; the session then waits for the game like any other.
  if (auto step0 = s.login.start(steps_)) s.sendAsFakePlayer(std::move(*step0));
}

// A plain bind first: a port nobody holds, or one that another program holds at that very
// address, is not the game's to share. Only where the game's world listens on every address at
// the players' port is its socket made shareable, and ours then binds beside it with port reuse
// too, made as the game's user (Linux shares a port that way only between sockets of one owner).
// Once set, the option stays on the game's socket: the next session's plain bind still fails (both
// sockets must allow reuse), and sharing again changes nothing.
std::error_code Sessions::bindPlayersPort(Session& s) {
  const std::error_code plain = s.wifiSocket->bind(wifiAddress_, settings_.wifiPort);
  if (plain != std::errc::address_in_use || !platform_.sharing) return plain;
  const auto table = platform_.portTable.read();
  if (!table) return plain;
  const auto own = platform_.udp.ownSocketInodes();
  const PlayersPortPlace place{settings_.gameHost, settings_.gamePort, wifiAddress_, settings_.wifiPort};
  const auto world = worldOnPlayersPort(*table, own, place);
  if (!world) return plain;
  s.worldBeside = WorldBeside{*world, platform_.sharing->allowAddressReuse(world->inode)};
  if (!s.worldBeside->sharing.shared()) return plain;
  return s.wifiSocket->bindShared(wifiAddress_, settings_.wifiPort, world->uid);
}

// The game finds local worlds by broadcasting an unconnected ping to the port, and Linux hands a
// broadcast only to sockets bound to the wildcard address or to the broadcast address itself, never
// to one bound to the interface's own address. So a session listens on the broadcast addresses too
// (sharing the port, as the WiFi socket does, with the game's world on every address and with
// other listeners of the game's user; a broadcast reaches every one of them), and what they hear
// goes on as heard by the WiFi socket, which answers from the address a player then joins.
void Sessions::openDiscoverySockets(Session& s) {
  std::vector<std::string> addresses{"255.255.255.255"};
  if (auto subnet = platform_.interfaces.broadcastAddressOf(wifiAddress_); subnet && *subnet != addresses[0])
    addresses.push_back(*subnet);
  for (const std::string& address : addresses) {
    platform::UdpCallbacks callbacks = errorCallbacks();
    callbacks.onBatch = [this](platform::UdpSocket&, std::span<const platform::ReceivedDatagram> batch) {
      if (session_ && session_->wifiSocket) sink_->wifiBatch(*session_->wifiSocket, batch);
    };
    platform::UdpSocketPtr socket = platform_.udp.create(std::move(callbacks));
    const std::optional<std::uint32_t> owner =
        s.worldBeside ? std::optional(s.worldBeside->world.uid) : std::nullopt;
    if (const std::error_code error = socket->bindShared(address, settings_.wifiPort, owner)) {
      if (s.discoveryBindProblem.empty()) s.discoveryBindProblem = address + ": " + error.message();
      socket->close();
      continue;
    }
    socket->receiveOnce();
    s.discoverySockets.push_back(std::move(socket));
  }
}

void Sessions::worldEnd(SessionEndReason reason) {
  if (session_) {
    SessionEnd end{reason, {}};
    // A kicked or banned player was out already: the end did not drop him.
    for (const auto& [key, record] : players_.records())
      if (record != players_.hostPlayer && !record->name.empty() && !record->kicked)
        end.players.push_back(record->name);
    std::sort(end.players.begin(), end.players.end());
    lastEnd_ = std::move(end);
    // The game ended it, or its socket left a reading: that socket starts no session until the
    // game answers on it (a hung game would be given one session after another, and a closing
    // one a session between two ends).
    switch (reason) {
      case SessionEndReason::worldClosed:
      case SessionEndReason::noGameAnswers:
      case SessionEndReason::gameStoppedAnswering:
      case SessionEndReason::gameDroppedFakePlayer:
        silentWorld_ = worldSocket_;
        worldAnswered_ = false;
        break;
      default:
        break;
    }
  }
  if (paths_) paths_->voice.vc_stop();
  worldActive_ = false;
  if (paths_) paths_->peerToPeer.joinBT();
  retireSession();
  if (paths_ && paths_->relayServer.hostingActive()) paths_->relayServer.deleteHostingServer();
  for (SessionListener* listener : listeners_) listener->sessionEnded();
}

void Sessions::portCheck() {
  const auto table = platform_.portTable.read();
  if (!table) {
    // An unreadable table (no descriptor left, no permission) says nothing about the world: the
    // last known state stays, and the next pass reads it again.
    pingJoiningPaths(paths_ && paths_->directJoin.joined());
    return;
  }
  const auto own = platform_.udp.ownSocketInodes();
  const auto ownUid = platform_.portTable.ownUid();
  PortWatchFlags flags;
  flags.worldActive = worldActive_;
  flags.appActive = appActive_;
  flags.pmJoined = paths_ && paths_->directJoin.joined();
  flags.srvJoined = paths_ && paths_->relayServer.joined();
  flags.silentWorld = silentWorld_;
  flags.worldAnswered = std::exchange(worldAnswered_, false);
  std::uint64_t worldSocket = 0;
  const auto pass = [&](const std::optional<std::vector<platform::UdpTableEntry>>& t) {
    worldSocket = worldSocketInode(t, own, ownUid, settings_.gameHost, settings_.gamePort).value_or(0);
    flags.worldSocket = worldSocket;
    const auto ports = countedPorts(t, own, ownUid, settings_.gameHost);
    gameCandidates_ =
        newestClientPorts(t, own, ownUid, settings_.gameHost, settings_.gamePort, kMaxGameCandidates);
    return portCheckPass(ports, settings_.gamePort, gamePort_, knownGamePorts_, flags);
  };
  PortCheckOutcome outcome = pass(table);
  // The kernel hands its UDP table out a page at a time, and a socket that stays can be left out of
  // a reading when others close between two pages: a world that seems gone is looked for in a
  // second reading before its session ends (and its players are dropped).
  std::optional<std::vector<platform::UdpTableEntry>> again;
  if (outcome.endWorld && !outcome.worldSeen) {
    again = platform_.portTable.read();
    if (again) outcome = pass(again);
  }
  if (!flags.pmJoined && !flags.srvJoined) tellAnotherUsersWorld(again ? again : table, own, ownUid);
  tellAnotherUsersAnswer(again ? again : table, ownUid);

  if (outcome.worldSeen) worldSocket_ = worldSocket;
  silentWorld_ = outcome.silentWorld;
  if (outcome.pingWorld) {
    pingSilentWorld();
  } else if (worldPingSocket_) {
    std::exchange(worldPingSocket_, nullptr)->close();
  }
  if (outcome.startWorld) worldStart();
  if (outcome.endWorld)
    worldEnd(flags.pmJoined    ? SessionEndReason::joinedServerByAddress
             : flags.srvJoined ? SessionEndReason::joinedThroughRelay
                               : SessionEndReason::worldClosed);
  // The port the game showed holds while its socket stays; a new one it shows again.
  if (outcome.gamePort != gamePort_) gamePortHeard_ = false;
  gamePort_ = outcome.gamePort;
  worldSeen_ = outcome.worldSeen;
  knownGamePorts_ = std::move(outcome.knownGamePorts);

  pingJoiningPaths(flags.pmJoined);
}

void Sessions::tellAnotherUsersWorld(const std::optional<std::vector<platform::UdpTableEntry>>& table,
                                     std::span<const std::uint64_t> own,
                                     std::optional<std::uint32_t> ownUid) {
  const auto world = anotherUsersWorld(table, own, ownUid, settings_.gameHost, settings_.gamePort);
  if (!world) {
    if (std::exchange(anotherUsersWorld_, std::nullopt))
      util::log::stateEnded(util::log::states::anotherUsersWorld);
    return;
  }
  if (anotherUsersWorld_ && anotherUsersWorld_->socket.inode == world->inode) return;
  const bool told = anotherUsersWorld_.has_value();
  anotherUsersWorld_ = OthersWorld{*world, platform_.portTable.holderOf(world->inode)};
  if (told) return;  // another socket of the same kind: the line still holds
  const auto& holder = anotherUsersWorld_->holder;
  util::log::error(
      "a program of another user (uid " + std::to_string(world->uid) + (holder ? ", " + *holder : "") +
          ") holds the world's port " + world->localAddress + ":" + std::to_string(world->localPort) +
          ": zarn takes only sockets of user " + std::to_string(*ownUid) +
          " (the user it runs for) as the game's, so it hosts no world there (another user's program "
          "would get the players). "
          "Close that program, or run zarn as the user who runs the game",
      util::log::states::anotherUsersWorld);
}

void Sessions::tellAnotherUsersAnswer(const std::optional<std::vector<platform::UdpTableEntry>>& table,
                                      std::optional<std::uint32_t> ownUid) {
  const std::uint16_t port = std::exchange(refusedGamePort_, 0);
  if (port == 0 || gamePortHeard_ || anotherUsersAnswerTold_ || !table || !ownUid) return;
  for (const platform::UdpTableEntry& e : *table) {
    if (e.localPort != port || e.uid == *ownUid || e.connected() ||
        !platform::reachesHost(e, settings_.gameHost))
      continue;
    anotherUsersAnswerTold_ = true;
    const auto holder = platform_.portTable.holderOf(e.inode);
    util::log::warn(
        "a program of another user (uid " + std::to_string(e.uid) + (holder ? ", " + *holder : "") +
        ") speaks to the join from " + settings_.gameHost + ":" + std::to_string(port) +
        ", and no socket of user " + std::to_string(*ownUid) +
        " (the user zarn runs for) has yet: zarn takes only that user's sockets as the game's, so "
        "it is not answered. Run zarn as the user who runs the game (started with sudo, zarn runs "
        "for the user who ran sudo)");
    return;
  }
}

void Sessions::pingSilentWorld() {
  if (!worldPingSocket_) {
    platform::UdpCallbacks callbacks = errorCallbacks();
    // Its refusals are nobody else's business (the table says whether the socket stays), and
    // the dispatcher must not take them for a joining path's.
    callbacks.onReceiveError = nullptr;
    callbacks.onSendError = [this](platform::UdpSocket&, std::error_code) {
      drops_.add(util::DropReason::sendFailed);
    };
    callbacks.onBatch = [this](platform::UdpSocket&, std::span<const platform::ReceivedDatagram> batch) {
      for (const platform::ReceivedDatagram& d : batch) {
        if (UnconnectedPong::is(d.data)) {
          worldAnswered_ = true;
        } else {
          drops_.add(util::DropReason::unreadable);  // the game has nothing else to say here
        }
      }
    };
    worldPingSocket_ = platform_.udp.create(std::move(callbacks));
    worldPingSocket_->connect(settings_.gameHost, settings_.gamePort);
  }
  // A refusal ends a queued receive: queue it again each time.
  worldPingSocket_->receiveOnce();
  worldPingSocket_->send(constructPing(kIdUnconnectedPing));
}

void Sessions::pingJoiningPaths(bool pmJoined) {
  if (!paths_) return;
  if (pmJoined) {
    paths_->directJoin.ping();
  } else if (!paths_->relayServer.hostingActive() && paths_->relayServer.holePunchDone()) {
    paths_->relayServer.pingJoinedHost();
  } else if (gamePort_ != 0) {
    paths_->peerToPeer.pingPairs();
  }
}

}  // namespace zarn::relay
