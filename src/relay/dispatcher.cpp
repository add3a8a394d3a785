#include "relay/dispatcher.h"

#include <algorithm>

#include "platform/descriptors.h"
#include "relay/raknet_datagrams.h"
#include "relay/ways_in.h"
#include "server/session_events.h"
#include "util/hex.h"
#include "util/log.h"

namespace zarn::relay {

using players::PlayerPtr;

Dispatcher::Dispatcher(platform::MainQueue& queue, Sessions& sessions, players::PlayerRegistry& players,
                       codec::FrameCodec& codec, Injection& injection,
                       const std::vector<config::HandshakeStep>& steps,
                       const config::HostingSwitches& switches, ProtocolSelection& protocol, RelayPaths paths)
    : queue_(queue),
      sessions_(sessions),
      players_(players),
      codec_(codec),
      injection_(injection),
      steps_(steps),
      switches_(switches),
      protocol_(protocol),
      paths_(paths) {
  sessions_.addListener(*this);
  sessions_.lendPaths(&paths_);
}

Dispatcher::~Dispatcher() {
  sessions_.lendPaths(nullptr);
  sessions_.removeListener(*this);
}

bool Dispatcher::switchedOn(RemoteListener listener) {
  // The active hosting configuration's switches turn the listening sockets' datagrams away.
  const bool on = listener == RemoteListener::relayServer ? switches_.internetOn : switches_.localBTOn;
  if (!on) drop(util::DropReason::switchedOff);
  return on;
}

void Dispatcher::remotePlayerDatagram(const platform::UdpSocketPtr& listening, RemoteListener listener,
                                      const platform::ReceivedDatagram& d, util::ByteView data,
                                      std::string_view senderId, std::uint8_t type) {
  remotePlayerPath(FromRemote{listening,
                              listener == RemoteListener::relayServer ? Listener::srv : Listener::bt, data,
                              *d.host, d.port, d.from, senderId, type});
}

void Dispatcher::wifiBatch(platform::UdpSocket& socket, std::span<const platform::ReceivedDatagram> batch) {
  const Session* session = sessions_.session();
  // The listener of a session that has ended: nobody has a record on it.
  if (!session || session->wifiSocket.get() != &socket) return drop(util::DropReason::noRecord, batch.size());
  const platform::UdpSocketPtr listening = session->wifiSocket;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // A rule ended the session.
    if (listening->isClosed()) return drop(util::DropReason::noRecord, batch.size() - i);
    // The active hosting configuration's switch turns the WiFi players' datagrams away.
    if (!switches_.localWiFiOn) {
      drop(util::DropReason::switchedOff);
      continue;
    }
    const platform::ReceivedDatagram& d = batch[i];
    remotePlayerPath(FromRemote{listening, Listener::wifi, d.data, *d.host, d.port, d.from, {}, 0});
  }
}

void Dispatcher::fakePlayerDatagram(platform::UdpSocket& socket, util::ByteView data) {
  const Session* session = sessions_.session();
  if (!session || session->fakePlayerSocket.get() != &socket) return drop(util::DropReason::noRecord);
  fakePlayerPath(socket, data);
}

void Dispatcher::playerBatch(const PlayerPtr& record, platform::UdpSocket& socket,
                             std::span<const platform::ReceivedDatagram> batch) {
  // Keeps the socket alive for the batch should a rule remove the record.
  const platform::UdpSocketPtr own = record->serverSocket;
  if (own.get() != &socket) return drop(util::DropReason::noRecord, batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // A record that left the registry hears no more; a closed socket stops the batch.
    if (socket.isClosed() || !record->registered) return drop(util::DropReason::noRecord, batch.size() - i);
    gameToPlayerPath(record, batch[i].data);
  }
}

void Dispatcher::startRemovalCountdown(players::MCPlayer& record, platform::Duration delay) {
  record.removeDeadline = queue_.now() + delay;
  record.removeOrder = ++removalOrder_;
  armRemovalTimer(*players::removalDue(record));
}

void Dispatcher::armRemovalTimer(platform::TimePoint at) {
  // Deadlines only ever move later: a timer that runs already to an earlier moment stays.
  if (removalTimer_ && removalTimerAt_ <= at) return;
  const platform::TimePoint now = queue_.now();
  removalTimerAt_ = at;
  removalTimer_ = queue_.startTimer(at > now ? at - now : platform::Duration::zero(), [this] {
    removalTimer_ = {};
    removeDueRecords();
  });
}

void Dispatcher::removeDueRecords() {
  // The records whose countdown ran out, in the order their deadlines passed (equal deadlines in
  // the order the countdowns started), as one timer per record would have removed them.
  const platform::TimePoint now = queue_.now();
  struct Due {
    platform::TimePoint at;
    std::uint64_t order;
    std::string key;
  };
  std::vector<Due> due;
  for (const auto& [key, record] : players_.records()) {
    const auto at = players::removalDue(*record);
    if (at && *at <= now) due.push_back(Due{*at, record->removeOrder, key});
  }
  std::sort(due.begin(), due.end(),
            [](const Due& a, const Due& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
  for (const Due& d : due) {
    const PlayerPtr record = players_.find(d.key);
    if (!record) continue;
    const auto at = players::removalDue(*record);
    if (!at || *at > now) continue;
    // A player in the world who fell silent left without a word; a kicked one was told of already.
    const bool heSaidNothing = record->removeDeadline && *record->removeDeadline <= now;
    const auto silence =
        std::chrono::duration_cast<std::chrono::seconds>(!heSaidNothing           ? kGameQuietRemovalDelay
                                                         : record->gotSocketStart ? kIdleRemovalDelay
                                                                                  : kRemovalDelay);
    const std::string why = "timed out after " + std::to_string(silence.count()) +
                            (heSaidNothing ? " s without a word" : " s in which the game sent him nothing");
    if (!record->name.empty() && !record->kicked && record != players_.hostPlayer) {
      util::log::info(util::log::outside(record->name) + " left (" + server::playerOrigin(*record) + "): " + why);
    } else if (record->name.empty() &&
               (record->gotSocketStart || (admission_ && admission_->connecting(d.key)))) {
      tellRemoval(*record, why, false);
    }
    removeSocket(d.key);
  }
  if (removalTimer_) return;
  std::optional<platform::TimePoint> next;
  for (const auto& [key, record] : players_.records()) {
    const auto at = players::removalDue(*record);
    if (at && (!next || *at < *next)) next = at;
  }
  if (next) armRemovalTimer(*next);
}

std::string Dispatcher::textKey(const FromRemote& d) {
  return d.listener == Listener::wifi ? players::wifiKey(d.host, d.port)
         : d.listener == Listener::bt ? players::btKey(d.host, d.port)
                                      : players::srvKey(d.senderId, d.host, d.port);
}

PlayerPtr Dispatcher::findSender(const FromRemote& d, std::string& key,
                                 std::optional<players::PeerKey>& peerKey) {
  // Players are found by a key of fixed size (WiFi and peer-to-peer) or by the relay id in the
  // datagram and the numeric address (relay server); the text key is built only for a new record
  // or a sender without a numeric address.
  if (!d.from) {
    key = textKey(d);
    return players_.find(key);
  }
  if (d.listener == Listener::srv) return players_.findRelay(players::RelayKeyView{d.senderId, d.from});
  peerKey = players::PeerKey{d.from,
                             d.listener == Listener::wifi ? players::PeerPath::wifi : players::PeerPath::bt};
  return players_.findPeer(*peerKey);
}

PlayerPtr Dispatcher::admitSender(const FromRemote& d, std::string key,
                                  const std::optional<players::PeerKey>& peerKey) {
  // A new source gets a record (and a socket towards the game) only for a datagram that starts a
  // connection or asks for a pong, or for a request 2 that answers the reply 1 its connection was
  // sent (its record gave way meanwhile), and only within its bounds; anything else is dropped.
  const bool relayed = d.listener == Listener::srv;
  const ConnectionStart opening = d.type == kSrvPlayerInfo ? ConnectionStart::none : connectionStart(d.data);
  if (key.empty() && opening != ConnectionStart::none) key = textKey(d);
  const platform::TimePoint now = queue_.now();
  if (opening == ConnectionStart::none ||
      (opening == ConnectionStart::secondRequest && !(admission_ && admission_->answers(key, now)))) {
    drop(util::DropReason::notAConnectionStart);
    return nullptr;
  }
  if (opening == ConnectionStart::secondRequest && !admission_->mayRequest(key, now)) {
    drop(util::DropReason::placeReserved);
    return nullptr;
  }
  const bool connecting = opening != ConnectionStart::ping;
  const std::string source = players::sourceAddress(relayed, d.type == kSrvHoleData, d.senderId, d.host);
  if (!admitNewSource(key, source, connecting)) return nullptr;
  players::PeerStart start;
  start.now = now;
  start.clientSocket = d.listening;
  start.key = key;
  start.host = d.host;
  start.port = d.port;
  start.relay = relayed;
  start.punchedHole = d.type == kSrvHoleData;
  if (relayed) start.relayId = std::string(d.senderId);
  start.peerKey = peerKey;
  PlayerPtr record = players::makePeerPlayer(std::move(start));
  // The player's own socket towards the game carries its record.
  record->serverSocket = sessions_.createPlayerSocket(record);
  record->serverSocket->connect(sessions_.settings().gameHost, sessions_.settings().gamePort);
  record->serverSocket->receiveOnce();
  record->gameQuietDeadline = now + kGameQuietRemovalDelay;
  // A player whose request 2 opens the record is well into his connection.
  record->gotSocketStart = opening == ConnectionStart::secondRequest;
  startRemovalCountdown(*record, record->gotSocketStart ? kIdleRemovalDelay : kRemovalDelay);
  players_.put(key, record);
  if (admission_) {
    admission_->admitted(key, source, now, connecting);
    if (opening == ConnectionStart::secondRequest) admission_->secondRequest(key, now);
    armAdmissionTimer();
  }
  if (record->gotSocketStart) players_.checkAndUpdateSrvPlayerCount();
  return record;
}

void Dispatcher::remotePlayerPath(const FromRemote& d) {
  std::string key;
  std::optional<players::PeerKey> peerKey;
  PlayerPtr record = findSender(d, key, peerKey);
  // The player's information is not the player's game speaking: it keeps no record alive.
  if (record && d.type != kSrvPlayerInfo && !heard(*record, d.data)) return;
  if (!record) record = admitSender(d, std::move(key), peerKey);
  if (!record) return;

  if (d.type == kSrvPlayerInfo) {
    // "nickname,session": the player's web identity, kept for the commands that act in its name.
    // It is never passed to the game, also not when it is the player's first message. A text
    // without a comma changes only the nickname.
    PlayerInfoText info = parsePlayerInfo(d.data);
    record->srvClientNick = std::move(info.nickname);
    if (info.session) record->srvSes = std::move(*info.session);
    return;
  }

  if (isDataFrame(d.data)) {
    const codec::DecodedFrame result = codec_.decode84(d.data, record, codec::DirectionToServer);
    if (!result.bytes().empty() && record->serverSocket) record->serverSocket->send(result.bytes());
  } else if (!d.data.empty() && record->serverSocket) {
    record->serverSocket->send(d.data);
  } else {
    drop(d.data.empty() ? util::DropReason::truncated : util::DropReason::noRecord);
  }
}

void Dispatcher::gameToPlayerPath(const PlayerPtr& record, util::ByteView data) {
  if (!gameSpoke(*record, data)) return drop(util::DropReason::refusalWithheld);
  std::optional<codec::DecodedFrame> decoded;
  util::ByteView out = data;
  if (isDataFrame(data)) {
    decoded.emplace(codec_.decode84(data, record, codec::DirectionToClient));
    out = decoded->bytes();
  }
  if (!out.empty()) {
    if (record->srvClient) {
      paths_.relayServer.sendToPlayer(*record, out, kSrvGameData);
    } else if (record->clientSocket) {
      if (record->clientAddress)
        record->clientSocket->sendToAddress(out, record->clientAddress, kClientSendTimeout);
      else
        record->clientSocket->sendTo(out, record->clientHost, record->clientPort, kClientSendTimeout);
    } else {
      drop(util::DropReason::noRecord);
    }
  } else {
    drop(util::DropReason::truncated);
  }
}

void Dispatcher::fakePlayerPath(platform::UdpSocket& socket, util::ByteView data) {
  codec_.clearFramePacketIds();
  std::optional<codec::DecodedFrame> decoded;
  util::ByteView d = data;
  if (isDataFrame(data)) {
    // A copy: the record stays whole for the call even if a rule resets the registry's pointer.
    const PlayerPtr fake = players_.fakePlayer;
    decoded.emplace(codec_.decode84(data, fake, codec::DirectionToFakePlayer));
    // A rule may have ended the session (the game disconnected the fake player).
    Session* after = sessions_.session();
    if (!after || after->fakePlayerSocket.get() != &socket) return;
    d = decoded->bytes();
    if (const auto sequence = dataFrameSequence(d)) socket.send(AckDatagram::build(*sequence));
  }
  Session& session = *sessions_.session();
  FakePlayerLogin& login = session.login;
  if (login.fakePlayerLoggedIn()) {
    socket.receiveOnce(login.receiveTimeout());
    return;
  }
  if (auto name = UnconnectedPong::worldName(d)) session.worldName = std::move(*name);
  const std::vector<std::string> ids = codec_.framePacketIds();
  const PongTexts texts = protocol_.pongTexts();
  const LoginStepResult step = login.onReply(steps_, texts, LoginReply{d, ids, session.handshakeAckSequence});
  if (step.send) injection_.sendPacketAsFakePlayer(*step.send, false, false);
  if (step.loggedIn) {
    // The game answers again: a line that said it did not holds no more.
    util::log::stateEnded(util::log::states::gameSilent);
    // Say what is open: the network's way in may be switched off, shut (a busy port) or pass zarn
    // by (the game's world socket on every address, not shared), the other paths follow.
    util::log::info(fakePlayerInLine(session, sessions_.wifiAddress(), sessions_.settings().wifiPort,
                                     switches_, sessions_.signIn().signedIn().has_value()));
    const RelayPaths& p = paths_;
    if (switches_.internetOn && sessions_.signIn().signedIn()) p.relayServer.hostInternet();
    if (switches_.localBTOn) {
      p.peerToPeer.hostBT();
    } else {
      p.peerToPeer.endBTSession();
    }
  }
  // The paths above do not end the session, but stay on the safe side.
  if (sessions_.session() == &session) socket.receiveOnce(step.receiveTimeout);
}

void Dispatcher::didNotReceiveDatagram(platform::UdpSocket& socket, std::error_code error) {
  const Session* session = sessions_.session();
  if (!session || session->fakePlayerSocket.get() != &socket) return;  // only the fake player's matter
  // Handled after the facility's callback has returned: the handling may close this socket.
  std::weak_ptr<platform::UdpSocket> weak = session->fakePlayerSocket;
  queue_.post([this, alive = std::weak_ptr(alive_), weak, error] {
    if (alive.expired()) return;
    const platform::UdpSocketPtr socket = weak.lock();
    const Session* now = sessions_.session();
    if (!socket || !now || now->fakePlayerSocket != socket) return;
    fakePlayerReceiveFailed(error);
  });
}

void Dispatcher::fakePlayerReceiveFailed(std::error_code error) {
  Session& session = *sessions_.session();
  const std::string game =
      sessions_.settings().gameHost + ":" + std::to_string(sessions_.settings().gamePort);
  if (error == std::errc::connection_refused) {
    util::log::error(
        "no game answers on " + game + " (" + error.message() +
            "): the session ends. Open a world in the game, or set gamePort to the port the game uses",
        util::log::states::gameSilent);
    sessions_.worldEnd(SessionEndReason::noGameAnswers);
    return;
  }
  if (error != platform::UdpErrc::receiveTimeout) return;
  const LoginTimeoutResult outcome = session.login.onReceiveTimeout(steps_);
  switch (outcome.action) {
    case LoginTimeoutAction::resendStep0:
      // Once a session at info: a game that never answers would otherwise fill the console.
      util::log::write(
          std::exchange(retryReportedFor_, sessions_.sessionSerial()) == sessions_.sessionSerial()
              ? util::log::Level::debug
              : util::log::Level::info,
          "the game at " + game + " has not answered the fake player's login yet; retrying");
      injection_.sendPacketAsFakePlayer(outcome.send, false, false);
      session.fakePlayerSocket->receiveOnce(outcome.receiveTimeout);
      break;
    case LoginTimeoutAction::waitAgain:
      session.fakePlayerSocket->receiveOnce(outcome.receiveTimeout);
      break;
    case LoginTimeoutAction::nextProtocolEntry:
      // The game did not take this entry's login. Nothing is closed: the next pass of the port
      // watch starts a fresh session, which remakes the sockets, with the next entry.
      util::log::warn("the game did not take the fake player's login; retrying with the next game version");
      protocol_.loadProtocolConfig(true);
      sessions_.setWorldActive(false);
      break;
    case LoginTimeoutAction::endSession:
      util::log::warn("the game at " + game + " stopped answering the fake player: the session ends",
                      util::log::states::gameSilent);
      sessions_.worldEnd(SessionEndReason::gameStoppedAnswering);
      break;
  }
}

void Dispatcher::didNotSendDatagram(platform::UdpSocket&, std::error_code error) {
  if (error == std::errc::connection_refused || error == std::errc::address_not_available) {
    queue_.post([this, alive = std::weak_ptr(alive_)] {
      if (!alive.expired()) paths_.peerToPeer.joinBT();
    });
  }
}

namespace {
// The game's answer to a connection request, in a data frame: accepted, or one of its refusals.
bool isConnectionAnswer(std::uint8_t id) {
  return id == kIdConnectionRequestAccepted || isConnectionRefusal(id);
}
}  // namespace

bool Dispatcher::gameSpoke(players::MCPlayer& record, util::ByteView data) {
  // The game still holds this player's connection.
  record.gameQuietDeadline = queue_.now() + kGameQuietRemovalDelay;
  if (data.empty()) return true;
  const std::uint8_t id = data[0];
  if (!record.handshakeDone && id == kIdOpenConnectionReply2) {
    // The game has taken the player's connection: from now on the game's silence ends it.
    record.handshakeDone = true;
    if (admission_) admission_->handshakeDone(record.chp);
  } else if (id == kIdOpenConnectionReply1) {
    // A request 2 from the player that comes after this shows that he hears our answers.
    if (admission_) admission_->replySent(record.chp, queue_.now());
  } else if (id == kIdUnconnectedPong) {
    if (admission_) admission_->pongSent(record.chp);
  } else if (isConnectionRefusal(id)) {
    return gameRefused(record, id, true);
  } else if (!record.connectionAccepted && isDataFrame(data)) {
    // Until the game has accepted the connection, its frames may carry the answer to the player's
    // connection request; after that they are not looked into here.
    const auto answer = findInDataFrame(data, isConnectionAnswer);
    if (!answer) return true;
    if (*answer != kIdConnectionRequestAccepted) return gameRefused(record, *answer, false);
    record.connectionAccepted = true;
    if (admission_) {
      admission_->connectionAccepted(record.chp, queue_.now());
      armAdmissionTimer();
    }
  }
  return true;
}

bool Dispatcher::gameRefused(players::MCPlayer& record, std::uint8_t id, bool offline) {
  if (!admission_) return true;
  // The game turned the player away: he did not abandon a handshake, and may try again at once.
  // Where it has no room, a record that holds one of its connections without being in the world
  // gives way, and an offline refusal is kept from him: his client asks again, and gets in.
  const players::RefusalVerdict verdict =
      admission_->refusal(record.chp, id == kIdNoFreeIncomingConnections, offline, queue_.now());
  if (verdict.givesWay) giveWay(*verdict.givesWay, players::GiveWay::gameFull);
  armAdmissionTimer();
  return verdict.tellNewcomer;
}

bool Dispatcher::heard(players::MCPlayer& record, util::ByteView data) {
  const std::uint8_t id = data.empty() ? 0 : data[0];
  // Whether his leave was his is being asked: a new connection from his address and port (his
  // client's reconnect, or a stranger's request in his name) waits for the answer.
  if (record.leave.running() && (id == kIdOpenConnectionRequest1 || id == kIdOpenConnectionRequest2)) {
    drop(util::DropReason::leaveHeld);
    return false;
  }
  if (id == kIdOpenConnectionRequest1) {
    // A pinger whose connection starts counts as a newcomer (the records before it give way
    // first), and its handshake runs from now; a connection held back starts nothing.
    if (admission_ && connectionStart(data) == ConnectionStart::openConnection) {
      switch (admission_->connectionStarted(record.chp, queue_.now())) {
        case players::ConnectionStartOutcome::heldBack:
          drop(util::DropReason::heldBack);
          return false;
        case players::ConnectionStartOutcome::started:
          armAdmissionTimer();
          break;
        case players::ConnectionStartOutcome::unchanged:
          break;
      }
    }
    // The client is really connecting (a first datagram that did so does not count).
    if (!record.gotSocketStart) {
      record.gotSocketStart = true;
      players_.checkAndUpdateSrvPlayerCount();
    }
  } else if (id == kIdOpenConnectionRequest2 && admission_) {
    // A connection the game freed for a refused newcomer is his: others ask again after him.
    if (!admission_->mayRequest(record.chp, queue_.now())) {
      drop(util::DropReason::placeReserved);
      return false;
    }
    admission_->secondRequest(record.chp, queue_.now());
  }
  // A player who falls silent leaves: soon while it has not started its connection, and once the
  // game must long have given it up otherwise (a connected client pings every few seconds).
  startRemovalCountdown(record, record.gotSocketStart ? kIdleRemovalDelay : kRemovalDelay);
  return true;
}

bool Dispatcher::admitNewSource(const std::string& key, std::string_view source, bool connecting) {
  const players::AdmissionDecision decision =
      admission_ ? admission_->mayAdmit(key, source, connecting, queue_.now())
                 : players::AdmissionDecision{true};
  if (!decision.admit) {
    drop(decision.refusal);
    if (decision.refusal == util::DropReason::sourceBounds && sourceShareLines_.allow(source, queue_.now()))
      util::log::info(
          "turned away a new connection from " + util::log::outside(source) + " (" + util::log::outside(key) +
          "): it has " + std::to_string(admission_->recordsOf(source)) +
          " players through zarn already, its share (maxRecordsPerSource); more from it are turned "
          "away without a line for a minute");
    return false;
  }
  // A record that is not a player gives its place (and its descriptor) to the newcomer; a new
  // place needs a descriptor to spare.
  if (decision.evict) {
    giveWay(*decision.evict, decision.evictedBecause);
  } else if (descriptorReserve_ != 0) {
    const auto spare = platform::spareDescriptors();
    if (spare && *spare <= descriptorReserve_) {
      drop(util::DropReason::sourceBounds);
      return false;
    }
  }
  return true;
}

void Dispatcher::armAdmissionTimer() {
  const auto deadline = admission_ ? admission_->nextDeadline() : std::nullopt;
  if (!deadline) {
    admissionTimer_.cancel();
    return;
  }
  // A flood moves the earliest deadline with nearly every newcomer: the timer is made anew only
  // when the deadline it runs to changed.
  if (admissionTimer_ && admissionTimerAt_ == *deadline) return;
  admissionTimerAt_ = *deadline;
  const platform::Duration wait = std::max(platform::Duration::zero(), *deadline - queue_.now());
  admissionTimer_ = queue_.startTimer(wait, [this] {
    admissionTimer_ = {};
    handshakesExpired();
  });
}

void Dispatcher::handshakesExpired() {
  // A record whose connection did not finish in time, or that is not in the world in time, leaves.
  for (const players::Removal& r : admission_->expired(queue_.now())) giveWay(r.key, r.why);
  armAdmissionTimer();
}

void Dispatcher::tellRemoval(const players::MCPlayer& record, const std::string& rule, bool closed) {
  const std::string what = closed ? " was closed at the game: " : " was let go: ";
  if (!record.name.empty()) {
    util::log::info(util::log::outside(record.name) + " (" + server::playerOrigin(record) + ")" + what + rule);
    return;
  }
  const bool told = removalLines_.allow(record.clientHost, queue_.now());
  util::log::write(told ? util::log::Level::info : util::log::Level::debug,
                   "a connection from " + server::playerOrigin(record) + what + rule +
                       (told ? " (more from " + record.clientHost + " are told at most once a minute)" : ""));
}

void Dispatcher::giveWay(const std::string& key, players::GiveWay why) {
  const PlayerPtr record = players_.find(key);
  if (record && admission_) {
    // A record that only pinged leaves without a word: it held no connection. (One that gives its
    // place away is still the admission's, which tells whether it started one.)
    const bool placeTaken = why == players::GiveWay::newcomer || why == players::GiveWay::sourceShare;
    const std::string rule = players::giveWayText(why, admission_->limits());
    if (why == players::GiveWay::pingerLeft || (placeTaken && !admission_->connecting(key)))
      util::log::debug("a pinger at " + server::playerOrigin(*record) + " was let go: " + rule);
    else
      tellRemoval(*record, rule, record->connectionAccepted && record->serverSocket);
  }
  if (!record || !record->connectionAccepted || !record->serverSocket) return removeSocket(key);
  // As the player's client closes its connection, so that the game frees it at once instead of
  // waiting for the connection's silence.
  injection_.sendPacketToPlayerSS(record, server::kDisconnectionNotificationPacket, true, false);
  record->serverSocket->closeAfterSending();
  players_.remove(key);
  players_.checkAndUpdateSrvPlayerCount();
}

void Dispatcher::removeSocket(const std::string& key) {
  if (const PlayerPtr record = players_.find(key)) {
    if (record->serverSocket) record->serverSocket->close();
    players_.remove(key);
  }
  players_.checkAndUpdateSrvPlayerCount();
}

}  // namespace zarn::relay
