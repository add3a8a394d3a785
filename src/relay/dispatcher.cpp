#include "relay/dispatcher.h"

#include "platform/descriptors.h"
#include "relay/raknet_datagrams.h"
#include "util/hex.h"

namespace zarn::relay {

using players::PlayerPtr;

Dispatcher::Dispatcher(platform::MainQueue& queue, Sessions& sessions, players::PlayerRegistry& players,
                       codec::FrameCodec& codec, Injection& injection,
                       const std::vector<config::HandshakeStep>& steps,
                       const config::HostingSwitches& switches, ProtocolSelection& protocol)
    : queue_(queue),
      sessions_(sessions),
      players_(players),
      codec_(codec),
      injection_(injection),
      steps_(steps),
      switches_(switches),
      protocol_(protocol) {}

namespace {
bool is(const platform::UdpSocketPtr& listening, const platform::UdpSocket& socket) {
  return listening && listening.get() == &socket;
}
}  // namespace

platform::UdpSocketPtr Dispatcher::listenerPtr(Listener listener) const {
  switch (listener) {
    case Listener::wifi:
      return sessions_.session() ? sessions_.session()->wifiSocket : nullptr;
    case Listener::bt:
      return paths().peerToPeer.hostSocket();
    case Listener::srv:
      return paths().relayServer.relaySocket();
    case Listener::none:
      break;
  }
  return nullptr;
}

bool Dispatcher::didReceiveDatagram(platform::UdpSocket& socket, util::ByteView data, const std::string& host,
                                    std::uint16_t port) {
  const Session* session = sessions_.session();
  const bool onWifi = session && session->wifiSocket.get() == &socket;
  const RelayPaths& p = paths();
  const bool onBtHost = is(p.peerToPeer.hostSocket(), socket);
  const bool onSrv = is(p.relayServer.relaySocket(), socket);
  const bool srvHosting = p.relayServer.hostingActive();

  // 1. The active hosting configuration's switches turn the listening sockets' datagrams away.
  if ((onWifi && !switches_.localWiFiOn) || (onSrv && srvHosting && !switches_.internetOn) ||
      (onBtHost && !switches_.localBTOn)) {
    socket.receiveOnce();
    return true;
  }
  // 2, 3. The joining paths over peer-to-peer and the direct join.
  if (p.peerToPeer.pairDatagram(socket, data, host, port)) return true;
  if (p.directJoin.joinDatagram(socket, data, host, port)) return true;

  // 4. A relay-server message carries its payload, sender and type on; everything else goes on
  // whole, with type 0.
  std::optional<RelayPayload> relay;
  util::ByteView datagram = data;
  std::uint8_t type = 0;
  if (onSrv) {
    relay = p.relayServer.message(socket, data);
    if (!relay) return true;
    datagram = relay->payload;
    type = relay->type;
  }
  // 5. The relay joiner's path.
  if (!srvHosting && (onSrv || is(p.relayServer.relayLocalSocket(), socket))) {
    p.relayServer.joinerDatagram(socket, datagram, host, port, type);
    return true;
  }
  // 6-8. The hosted session's paths.
  if (onWifi) {
    remotePlayerPath(socket, Listener::wifi, datagram, host, port, nullptr, type);
  } else if (onBtHost) {
    remotePlayerPath(socket, Listener::bt, datagram, host, port, nullptr, type);
  } else if (onSrv) {
    remotePlayerPath(socket, Listener::srv, datagram, host, port, &relay->senderId, type);
  } else if (session && session->fakePlayerSocket.get() == &socket) {
    fakePlayerPath(socket, datagram);
  } else {
    gameToPlayerPath(socket, datagram);
  }
  return true;
}

void Dispatcher::armRemovalTimer(players::MCPlayer& record, const std::string& key) {
  // The handle lives in the record: a record that leaves the registry takes its timer with it.
  record.removeTimer = queue_.startTimer(kRemovalDelay, [this, key] {
    const std::string k = key;  // the record (and this closure) may go inside removeSocket
    removeSocket(k);
  });
}

void Dispatcher::remotePlayerPath(platform::UdpSocket& socket, Listener listener, util::ByteView data,
                                  const std::string& host, std::uint16_t port, const std::string* senderId,
                                  std::uint8_t type) {
  // Holds the listening socket for the call: a packet rule may end the session under us.
  const platform::UdpSocketPtr listening = listenerPtr(listener);
  const std::string key = listener == Listener::wifi ? players::wifiKey(host, port)
                          : listener == Listener::bt ? players::btKey(host, port)
                                                     : players::srvKey(senderId ? *senderId : "", host, port);
  PlayerPtr record = players_.find(key);
  if (record && !record->gotSocketStart && type != kSrvPlayerInfo) {
    if (!data.empty() && data[0] == kIdOpenConnectionRequest1) {
      // The client is really connecting: from now on only a leave or the session end removes it.
      record->gotSocketStart = true;
      record->removeTimer.cancel();
      players_.checkAndUpdateSrvPlayerCount();
    } else {
      armRemovalTimer(*record, key);
    }
  }
  if (!record) {
    // A source past its bounds gets no record: the datagram is dropped.
    const std::string source =
        players::sourceAddress(listener == Listener::srv, senderId ? *senderId : "", host);
    if (!mayMakeRecord(source)) {
      socket.receiveOnce();
      return;
    }
    players::PeerStart start;
    start.serverSocket = sessions_.createSocket();
    start.serverSocket->connect(sessions_.settings().gameHost, sessions_.settings().gamePort);
    start.serverSocket->receiveOnce();
    start.clientSocket = listening;
    start.key = key;
    start.host = host;
    start.port = port;
    start.relay = listener == Listener::srv;
    start.punchedHole = type == kSrvHoleData;
    if (senderId) start.relayId = *senderId;
    start.now = queue_.now();
    record = players::makePeerPlayer(std::move(start));
    armRemovalTimer(*record, key);
    players_.put(key, record);
    if (admission_) {
      admission_->admitted(key, source, queue_.now());
      armAdmissionTimer();
    }
  }

  if (type == kSrvPlayerInfo) {
    // "nickname,session": the player's web identity, kept for the commands that act in its name.
    // It is never passed to the game, also not when it is the player's first message. A text
    // without a comma changes only the nickname.
    const std::string text = util::asString(data);
    const auto comma = text.find(',');
    record->srvClientNick = text.substr(0, comma);
    if (comma != std::string::npos) {
      const auto next = text.find(',', comma + 1);
      record->srvSes =
          text.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    }
    socket.receiveOnce();
    return;
  }

  if (isDataFrame(data)) {
    const codec::DecodedFrame result = codec_.decode84(data, record, codec::DirectionToServer);
    if (!result.bytes().empty() && record->serverSocket) record->serverSocket->send(result.bytes());
  } else if (!data.empty() && record->serverSocket) {
    record->serverSocket->send(data);
  }
  socket.receiveOnce();
}

void Dispatcher::gameToPlayerPath(platform::UdpSocket& socket, util::ByteView data) {
  const PlayerPtr record = players_.findByServerSocket(&socket);
  if (!record) {
    socket.receiveOnce();
    return;
  }
  // Keeps the socket alive for the call should a rule remove the record.
  const platform::UdpSocketPtr own = record->serverSocket;
  if (!record->handshakeDone && !data.empty() && data[0] == kIdOpenConnectionReply2) {
    // The game has taken the player's connection.
    record->handshakeDone = true;
    if (admission_) admission_->handshakeDone(record->chp);
  }
  std::optional<codec::DecodedFrame> decoded;
  util::ByteView out = data;
  if (isDataFrame(data)) {
    decoded.emplace(codec_.decode84(data, record, codec::DirectionToClient));
    out = decoded->bytes();
  }
  if (!out.empty()) {
    if (record->srvClient) {
      if (record->pID) paths().relayServer.sendToPlayer(*record->pID, out, kSrvGameData);
    } else if (record->clientSocket) {
      record->clientSocket->sendTo(out, record->clientHost, record->clientPort, kClientSendTimeout);
    }
  }
  socket.receiveOnce();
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
  const std::vector<std::string> ids = codec_.framePacketIds();
  const PongTexts texts = protocol_.pongTexts();
  const LoginStepResult step = login.onReply(steps_, texts, LoginReply{d, ids, session.handshakeAckSequence});
  if (step.send) injection_.sendPacketAsFakePlayer(*step.send, false, false);
  if (step.loggedIn) {
    const RelayPaths& p = paths();
    if (switches_.internetOn && p.signIn.signedIn()) p.relayServer.hostInternet();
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
  if (error == std::errc::connection_refused) {
    sessions_.worldEnd();
    return;
  }
  if (error != platform::UdpErrc::receiveTimeout) return;
  const LoginTimeoutResult outcome = session.login.onReceiveTimeout(steps_);
  switch (outcome.action) {
    case LoginTimeoutAction::resendStep0:
      injection_.sendPacketAsFakePlayer(outcome.send, false, false);
      session.fakePlayerSocket->receiveOnce(outcome.receiveTimeout);
      break;
    case LoginTimeoutAction::waitAgain:
      session.fakePlayerSocket->receiveOnce(outcome.receiveTimeout);
      break;
    case LoginTimeoutAction::nextProtocolEntry:
      // The game did not take this entry's login. Nothing is closed: the next pass of the port
      // watch starts a fresh session, which remakes the sockets, with the next entry.
      protocol_.loadProtocolConfig(true);
      sessions_.setWorldActive(false);
      break;
    case LoginTimeoutAction::endSession:
      sessions_.worldEnd();
      break;
  }
}

void Dispatcher::didNotSendDatagram(platform::UdpSocket&, std::error_code error) {
  if (error == std::errc::connection_refused || error == std::errc::address_not_available) {
    queue_.post([this, alive = std::weak_ptr(alive_)] {
      if (!alive.expired()) paths().peerToPeer.joinBT();
    });
  }
}

bool Dispatcher::mayMakeRecord(std::string_view source) const {
  if (admission_ && !admission_->mayAdmit(source)) return false;
  if (descriptorReserve_ == 0) return true;
  const auto spare = platform::spareDescriptors();
  return !spare || *spare > descriptorReserve_;
}

void Dispatcher::armAdmissionTimer() {
  const auto deadline = admission_ ? admission_->nextDeadline() : std::nullopt;
  if (!deadline) {
    admissionTimer_.cancel();
    return;
  }
  const platform::Duration wait = std::max(platform::Duration::zero(), *deadline - queue_.now());
  admissionTimer_ = queue_.startTimer(wait, [this] { handshakesExpired(); });
}

void Dispatcher::handshakesExpired() {
  // A record whose connection did not finish in time leaves like one whose removal timer fired.
  for (const std::string& key : admission_->expired(queue_.now())) removeSocket(key);
  armAdmissionTimer();
}

void Dispatcher::removeSocket(const std::string& key) {
  if (const PlayerPtr record = players_.find(key)) {
    if (record->serverSocket) record->serverSocket->close();
    players_.remove(key);
  }
  players_.checkAndUpdateSrvPlayerCount();
}

}  // namespace zarn::relay
