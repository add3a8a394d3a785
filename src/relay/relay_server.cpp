#include "relay/relay_server.h"

#include "config/web_service.h"
#include "relay/raknet_datagrams.h"
#include "util/log.h"

namespace zarn::relay {

namespace {
constexpr std::string_view kConnectedToServer = "connectedToServer()";
constexpr std::string_view kConnectionError = "connectionError()";
constexpr std::string_view kBanned = "BANNED";
}  // namespace

RelayServerSettings RelayServerSettings::fromSettings(const platform::Settings& settings) {
  const config::WebService service = config::webServiceFromSettings(settings);
  RelayServerSettings s;
  s.webServiceHost = service.host;
  s.relayDigestSalt = service.relayDigestSalt;
  const std::string pinned = settings.getString("relayAddress");
  if (isDottedIPv4(pinned)) s.relayAddress = pinned;
  s.localGameHost = settings.getString("gameHost", s.localGameHost);
  if (s.localGameHost.empty()) s.localGameHost = "127.0.0.1";
  return s;
}

RelayServer::RelayServer(Platform platform, Sessions& sessions, players::PlayerRegistry& players,
                         RelayServerSettings settings, RelayServerServices services)
    : platform_(platform),
      sessions_(sessions),
      players_(players),
      settings_(std::move(settings)),
      requests_(services.listingRequests),
      resolver_(services.resolver) {}

RelayServer::~RelayServer() {
  if (srvSocket_) srvSocket_->close();
  if (srvLocalSocket_) srvLocalSocket_->close();
}

std::optional<players::OwnerIdentity> RelayServer::person() const {
  auto p = sessions_.signIn().signedIn();
  if (!p || !isRelayId(p->id)) return std::nullopt;
  return p;
}

void RelayServer::registerCommands(platform::CommandRouter& router) {
  router.add("joinSRV", [this](const platform::BridgeCommand& c) {
    joinSRV(c.arg(0).value_or(""));
    platform_.script.answerCommand(c.callbackId);
  });
  router.add("closeSRV", [this](const platform::BridgeCommand& c) {
    closeSRV();
    platform_.script.answerCommand(c.callbackId);
  });
}

// --- The relay socket ------------------------------------------------------------------------------

void RelayServer::openRelaySocket() {
  if (srvSocket_) srvSocket_->close();
  // What it hears comes to relayDatagram().
  srvSocket_ = sessions_.createSocket(relayReader_);
  srvSocket_->bind(0);
  srvSocket_->receiveOnce();
}

void RelayServer::setRelayServer(const RelayEndpoint& endpoint) {
  srvHostName_ = relayHostName(endpoint.name, settings_.webServiceHost);
  srvPort_ = endpoint.port;
  relayAddress_.reset();
  waiting_.clear();
  const std::uint64_t resolution = ++resolution_;
  if (settings_.relayAddress) {
    relayAddress_ = settings_.relayAddress;
  } else if (isDottedIPv4(srvHostName_)) {
    relayAddress_ = srvHostName_;
  } else if (resolver_) {
    resolver_->resolve(srvHostName_,
                       [this, alive = std::weak_ptr(alive_), resolution](std::optional<std::string> address) {
                         if (alive.expired() || resolution != resolution_) return;
                         if (!address || !isDottedIPv4(*address)) {
                           sessions_.drops().add(util::DropReason::sendFailed, waiting_.size());
                           waiting_.clear();
                           return;
                         }
                         relayAddress_ = *address;
                         for (const util::Bytes& d : std::exchange(waiting_, {}))
                           if (srvSocket_) srvSocket_->sendTo(d, *relayAddress_, srvPort_);
                       });
  }
}

void RelayServer::sendToRelay(util::ByteView datagram) {
  if (relayAddress_) {
    srvSocket_->sendTo(datagram, *relayAddress_, srvPort_);
  } else if (waiting_.size() < kMaxWaitingSends) {
    waiting_.emplace_back(datagram.begin(), datagram.end());
  } else {
    drop(util::DropReason::sendFailed);
  }
}

bool RelayServer::fromRelayServer(const std::string& host, std::uint16_t port) const {
  return relayAddress_ && host == *relayAddress_ && port == srvPort_;
}

void RelayServer::sendtoSRV(const std::optional<std::string_view>& target, util::ByteView data,
                            std::uint8_t type) {
  if (!srvSocket_) return;
  const auto own = person();
  if (!own) return;  // no own relay id to send under (the keep-alives go on regardless)
  // Built in one buffer that keeps its capacity: the socket copies what it sends.
  if (!target) {
    if (writeControlMessage(outgoing_, type, own->id, settings_.relayDigestSalt))
      sendToRelay(outgoing_);
    else
      drop(util::DropReason::sendFailed);
    return;
  }
  if (srvDirect_) {
    if (writeDirectMessage(outgoing_, type, own->id, data))
      srvSocket_->sendTo(outgoing_, srvDirectHost_, srvDirectPort_);
    else
      drop(util::DropReason::sendFailed);
    return;
  }
  sendThroughRelay(*target, data, type, *own);
}

void RelayServer::sendThroughRelay(std::string_view target, util::ByteView data, std::uint8_t type,
                                   const players::OwnerIdentity& own) {
  if (writeRelayedMessage(outgoing_, target, type, own.id, data, settings_.relayDigestSalt))
    sendToRelay(outgoing_);
  else
    drop(util::DropReason::sendFailed);  // an id that is not a relay id
}

void RelayServer::sendToPlayer(const players::RelayLink& player, util::ByteView data, std::uint8_t type) {
  if (!srvSocket_ || !player.srvClient || !player.pID) return drop(util::DropReason::noRecord);
  const auto own = person();
  if (!own) return drop(util::DropReason::sendFailed);
  if (!player.UDPhole) {
    sendThroughRelay(*player.pID, data, type, *own);
    return;
  }
  if (!writeDirectMessage(outgoing_, type, own->id, data)) return drop(util::DropReason::sendFailed);
  if (player.clientAddress)
    srvSocket_->sendToAddress(outgoing_, player.clientAddress);
  else
    srvSocket_->sendTo(outgoing_, player.clientHost, player.clientPort);
}

const PunchTargetRules& RelayServer::punchRules() {
  PunchTargetRules& rules = punchRules_;
  rules.relayOnLoopback = relayAddress_ && relayAddress_->starts_with("127.");
  rules.gameHost = sessions_.settings().gameHost;
  rules.gamePort = sessions_.settings().gamePort;
  const platform::TimePoint now = platform_.queue.now();
  if (punchRulesRead_ && now - *punchRulesRead_ < kPunchRulesLifetime) return rules;
  punchRulesRead_ = now;
  rules.ownAddresses.clear();
  rules.broadcastAddresses.clear();
  if (const auto list = sessions_.interfaces().list())
    for (const platform::InterfaceAddress& a : *list)
      if (a.ipv4) {
        rules.ownAddresses.push_back(a.address);
        if (auto b = sessions_.interfaces().broadcastAddressOf(a.address))
          rules.broadcastAddresses.push_back(*b);
      }
  return rules;
}

void RelayServer::answerPunchRequest(std::string_view senderId, util::ByteView payload) {
  // Only a dotted address and a port: a name would make us look it up, and anything else is not
  // an address the relay server or a joiner writes. One probe per request.
  const auto address = parsePunchAddress(payload);
  const auto own = person();
  if (!address) return drop(util::DropReason::unreadable);
  if (!own) return;
  if (!mayProbe(*address, punchRules())) return drop(util::DropReason::punchTarget);
  if (!probeBudget_.allow(senderId, address->host, platform_.queue.now()))
    return drop(util::DropReason::punchRate);
  if (!writeDirectMessage(outgoing_, kSrvPunchProbe, own->id, {})) return;
  srvSocket_->sendTo(outgoing_, address->host, address->port);
  // The answer to this probe may speak for the sender in the direct form.
  if (srvHostingActive_) probed_.probed(senderId, *address, platform_.queue.now());
}

bool RelayServer::playerInfo(std::string_view senderId, util::ByteView payload,
                             const std::optional<platform::PeerAddress>& direct) {
  // "nickname,session": the player's web identity, kept for the commands that act in its name.
  // Through the relay server it names every record of the id (each is the relay server's word or a
  // peer probed for the id); in the direct form only the record of the punched peer that sent it.
  // A text without a comma changes only the nickname.
  bool named = false;
  const PlayerInfoText info = parsePlayerInfo(payload);
  const auto name = [&](const players::PlayerPtr& record) {
    if (!record || !record->srvClient) return;
    named = true;
    record->srvClientNick = info.nickname;
    if (info.session) record->srvSes = *info.session;
  };
  if (direct)
    name(players_.findRelay(players::RelayKeyView{senderId, *direct}));
  else
    players_.forEachWithRelayId(senderId, name);
  return named;
}

bool RelayServer::punchedPeer(std::string_view senderId, const std::string& host, std::uint16_t port) {
  const players::PlayerPtr& record =
      players_.findRelay(players::RelayKeyView{senderId, platform::PeerAddress::fromText(host, port)});
  return (record && record->UDPhole) || probed_.wasProbed(senderId, host, port, platform_.queue.now());
}

bool RelayServer::hostMayTake(const RelayMessageView& message, bool relayed, const std::string& host,
                              std::uint16_t port) {
  switch (message.type) {
    case kSrvGameData:
    case kSrvPunchRequest:
      if (relayed) return true;
      break;
    case kSrvPlayerInfo:
      // A punched joiner sends it in the direct form, as it sends its game data.
      if (relayed || punchedPeer(message.senderId, host, port)) return true;
      break;
    case kSrvHoleData:
      if (punchedPeer(message.senderId, host, port)) return true;
      break;
    case kSrvPunchProbe:
      drop(util::DropReason::badProbe);  // a probe while hosting changes nothing
      return false;
    default:
      return true;  // voice frames are taken by the record of their sender's address
  }
  drop(util::DropReason::untrustedSender);
  return false;
}

bool RelayServer::joinerMayTake(const RelayMessageView& message, bool relayed, const std::string& host,
                                std::uint16_t port) {
  // Only the joined host is heard, and only through the relay server or from the address its
  // probe came from.
  if (message.senderId != joinedHostPID_) {
    drop(util::DropReason::untrustedSender);
    return false;
  }
  if (message.type == kSrvPunchProbe) {
    takeProbe(host, port, relayed);
    return false;
  }
  if (relayed) return true;
  const bool direct = srvDirect_ && host == srvDirectHost_ && port == srvDirectPort_;
  // A host writes game data as 13 in the direct form and never sends player information.
  if (direct && message.type != kSrvGameData && message.type != kSrvPlayerInfo) return true;
  drop(util::DropReason::untrustedSender);
  return false;
}

void RelayServer::takeProbe(const std::string& host, std::uint16_t port, bool relayed) {
  // A probe comes straight from the host, after we asked for one, while this join is punching: the
  // first one sets the direct path. A later one (the host answers every request) or one after
  // punching gave up changes nothing, so no sender can move an established join.
  if (srvDirect_ && host == srvDirectHost_ && port == srvDirectPort_) return;
  if (!srvJoined_ || !punchRequested_ || holePunchDone_ || srvDirect_ || relayed || port == 0) {
    drop(util::DropReason::badProbe);
    return;
  }
  srvDirect_ = true;
  srvDirectHost_ = host;
  srvDirectPort_ = port;
  holePunchTimer_.cancel();
  holePunchDone_ = true;
}

void RelayServer::relayDatagram(platform::UdpSocket& socket, const platform::ReceivedDatagram& d) {
  // A closed join's socket hears nothing more.
  if (&socket != srvSocket_.get()) return drop(util::DropReason::noRecord);
  DatagramSink& players = sessions_.datagramSink();
  const bool hosting = srvHostingActive_;
  if (hosting && !players.switchedOn(RemoteListener::relayServer)) return;
  const std::optional<RelayPayload> relay = message(socket, d.data, *d.host, d.port);
  if (!relay) return;
  if (!hosting) return joinerDatagram(socket, relay->payload);
  const platform::UdpSocketPtr listening = srvSocket_;
  players.remotePlayerDatagram(listening, RemoteListener::relayServer, d, relay->payload, relay->senderId,
                               relay->type);
}

void RelayServer::localDatagram(platform::UdpSocket& socket, const platform::ReceivedDatagram& d) {
  // While hosting through the relay server the local socket of an earlier join is nobody's.
  if (srvHostingActive_ || &socket != srvLocalSocket_.get()) return drop(util::DropReason::noRecord);
  if (!sessions_.takeGameDatagram(d)) return;
  joinerDatagram(socket, d.data);
}

std::optional<RelayPayload> RelayServer::message(platform::UdpSocket& socket, util::ByteView data,
                                                 const std::string& host, std::uint16_t port) {
  if (&socket != srvSocket_.get()) {
    drop(util::DropReason::noRecord);  // a closed join's socket: hear nothing more
    return std::nullopt;
  }
  const auto message = readRelayMessage(data);
  if (!message) {
    drop(util::DropReason::unreadable);
    return std::nullopt;
  }
  const bool joining = !srvHostingActive_;
  const bool relayed = fromRelayServer(host, port);
  if (joining ? !joinerMayTake(*message, relayed, host, port) : !hostMayTake(*message, relayed, host, port))
    return std::nullopt;
  switch (message->type) {
    case kSrvPunchRequest:
      if (relayed) {
        answerPunchRequest(message->senderId, message->payload);
      } else {
        drop(util::DropReason::untrustedSender);
      }
      break;
    case kSrvVoiceFrame:
      if (voice_) voice_->voiceFrame(*message, host, port);
      break;
    case kSrvVoiceStart:
      if (joining && voice_ && !voice_->micOn()) voice_->vc_start(true);
      break;
    case kSrvVoiceStop:
      if (joining && voice_ && voice_->micOn()) voice_->vc_stop();
      break;
    case kSrvPlayerInfo: {
      // A player without a record yet gets one from the remote-player path.
      const auto address =
          relayed ? std::nullopt : std::optional(platform::PeerAddress::fromText(host, port));
      if (!joining && playerInfo(message->senderId, message->payload, address)) break;
    }
      [[fallthrough]];
    case kSrvGameData:
    case kSrvHoleData:
      // The dispatcher takes it from here: the host's remote-player path, or joinerDatagram.
      return RelayPayload{message->type, message->senderId, message->payload};
    default:
      drop(util::DropReason::unreadable);  // a type we do not speak
      break;
  }
  return std::nullopt;
}

// --- Joining ---------------------------------------------------------------------------------------

void RelayServer::clearRelayState() {
  joinSilenceTimer_.cancel();
  srvJoined_ = false;
  holePunchDone_ = false;
  srvConnectedShown_ = false;
  srvHostingActive_ = false;
  srvDirect_ = false;
  punchRequested_ = false;
}

void RelayServer::joinSRV(std::string_view text) {
  const auto ticket = parseRelayJoinTicket(text);
  if (!ticket) return;
  // A join ends hosting through the relay server: the session will count its world as gone, and
  // once the hosting flag is cleared here nothing else would take the listing down.
  if (srvHostingActive_ && hostingRefreshTimer_) deleteHostingServer();
  clearRelayState();
  srvJoined_ = true;
  joinedHostPID_ = ticket->hostId;
  joinedRelay_ =
      util::log::outside(ticket->relay.name) + " (port " + std::to_string(ticket->relay.port) + ")";
  util::log::info("joining a world through relay " + joinedRelay_ +
                  ": the game lists it among local worlds once its host answers");
  // A host that never answers is told once.
  joinSilenceTimer_ = platform_.queue.startTimer(kJoinSilence, [this] {
    if (srvJoined_ && !srvConnectedShown_)
      util::log::warn("the world's host has not answered through relay " + joinedRelay_ + " in " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kJoinSilence).count()) +
                      " s: it may have stopped hosting, or the relay cannot be reached");
  });

  openRelaySocket();
  if (srvLocalSocket_) srvLocalSocket_->close();
  srvLocalSocket_ = sessions_.createSocket(localReader_);
  srvLocalSocket_->bind("127.0.0.1", 0);
  srvLocalSocket_->receiveOnce();
  setRelayServer(ticket->relay);

  holePunch_.start();
  holePunchTimer_.cancel();
  holePunchTest();
  holePunchTimer_ = platform_.queue.startRepeating(HolePunch::kTickInterval, [this] { holePunchTest(); });
}

void RelayServer::holePunchTest() {
  const std::uint16_t localPort = srvSocket_ ? srvSocket_->localPort() : 0;
  std::optional<std::string> wifiAddress;
  if (holePunch_.nextTickOffers() && sessions_.getWiFiAddress()) wifiAddress = sessions_.wifiAddress();
  const HolePunch::Step step = holePunch_.tick(wifiAddress, localPort);
  if (step.action == HolePunch::Action::request) {
    punchRequested_ = true;
    sendtoSRV(joinedHostPID_, step.payload, kSrvPunchRequest);
    return;
  }
  // No direct path: register with the relay server and keep the registration alive.
  holePunchTimer_.cancel();
  sendtoSRV(std::nullopt, {}, kSrvGameData);
  srvRefreshTimer_ = platform_.queue.startRepeating(kSrvRefreshInterval, [this] { srvRefresh(); });
  holePunchDone_ = true;
}

void RelayServer::joinerDatagram(platform::UdpSocket& socket, util::ByteView datagram) {
  if (&socket == srvLocalSocket_.get()) {
    // The local game (Sessions::takeGameDatagram has taken its port).
    if (!datagram.empty())
      sendtoSRV(joinedHostPID_, datagram, kSrvGameData);
    else
      drop(util::DropReason::truncated);
  } else if (&socket != srvSocket_.get()) {
    drop(util::DropReason::noRecord);
  } else if (datagram.empty()) {
    drop(util::DropReason::truncated);
  } else {
    if (UnconnectedPong::is(datagram) && !srvConnectedShown_) {
      srvConnectedShown_ = true;
      platform_.script.evaluateScript(std::string(kConnectedToServer));
      if (srvJoined_)
        util::log::info("the world's host answered through relay " + joinedRelay_ +
                        ": the game lists it among local worlds");
    }
    if (const platform::UdpSocketPtr local = srvLocalSocket_)
      sessions_.sendToGame(*local, datagram);
    else
      drop(util::DropReason::noRecord);
  }
}

void RelayServer::pingJoinedHost() {
  sendtoSRV(joinedHostPID_, sessions_.constructPing(kIdUnconnectedPing), kSrvGameData);
  sendtoSRV(joinedHostPID_, sessions_.constructPing(kIdUnconnectedPingOpen), kSrvGameData);
  // The player information goes the way the game data goes, so that the host files it under the
  // same connection: through the relay server with the web session, which the relay server vouches
  // for; over a punched hole, which nobody vouches for, with the nickname alone.
  if (const auto own = person(); own && srvSocket_)
    sendtoSRV(joinedHostPID_, playerInfoPayload(own->nickname, srvDirect_ ? std::nullopt : own->session),
              kSrvPlayerInfo);
}

void RelayServer::closeSRV() {
  if (voice_) voice_->vc_stop();
  // Relay hosting stops here for good (nothing will end it again): its listing goes with it.
  if (srvHostingActive_ && hostingRefreshTimer_) sendDeleteServer();
  hostingRefreshTimer_.cancel();
  srvRefreshTimer_.cancel();
  holePunchTimer_.cancel();
  clearRelayState();
  probed_.clear();
  if (srvSocket_) srvSocket_->close();
  if (srvLocalSocket_) srvLocalSocket_->close();
  srvSocket_.reset();
  srvLocalSocket_.reset();
  waiting_.clear();
}

// --- Hosting publication -------------------------------------------------------------------------

void RelayServer::hostInternet() {
  hostingRefreshTimer_.cancel();
  srvRefreshTimer_.cancel();
  if (facts_) facts_->clearPeVersionChanged();
  const auto own = person();
  if (!own || !requests_) return;
  ListingInputs inputs = facts_ ? facts_->listingInputs() : ListingInputs{};
  inputs.playerId = own->id;
  inputs.alias = own->nickname;
  inputs.onWifi = sessions_.getWiFiAddress();
  players_.lastReportedPlayerCount = 1;
  const std::uint64_t serial = sessions_.sessionSerial();
  requests_->sendServerRequest(
      "insertServer", serverListing(inputs),
      [this, alive = std::weak_ptr(alive_), serial](const account::WebAnswer& answer) {
        if (!alive.expired()) insertServerReplyHandler(answer, serial);
      });
}

void RelayServer::insertServerReplyHandler(const account::WebAnswer& answer, std::uint64_t sessionSerial) {
  if (answer.error) {
    util::log::warn("the world could not be listed on the web service (" + util::log::outside(*answer.error) +
                    "): players over the Internet cannot join this session");
    platform_.script.evaluateScript(std::string(kConnectionError));
    return;
  }
  const auto endpoint = parseListingAnswer(answer.data.value_or(""));
  if (!endpoint) return;
  // The world this listing was made for has gone: take the listing down instead of hosting.
  if (!sessions_.worldActive() || sessions_.sessionSerial() != sessionSerial) {
    sendDeleteServer();
    return;
  }
  setUpRelayHosting(*endpoint);
}

void RelayServer::setUpRelayHosting(const RelayEndpoint& endpoint) {
  holePunchDone_ = false;
  srvConnectedShown_ = false;
  srvDirect_ = false;
  srvHostingActive_ = true;
  probed_.clear();
  openRelaySocket();
  setRelayServer(endpoint);
  sendtoSRV(std::nullopt, {}, kSrvGameData);
  hostingRefreshTimer_ =
      platform_.queue.startRepeating(kHostingRefreshInterval, [this] { hostingHTMLRefresh(); });
  srvRefreshTimer_ = platform_.queue.startRepeating(kSrvRefreshInterval, [this] { srvRefresh(); });
  if (voice_) voice_->vc_start(false);
  util::log::info("the world is listed on the web service: players over the Internet join through relay " +
                  util::log::outside(endpoint.name) + " (port " + std::to_string(endpoint.port) + ")");
}

void RelayServer::hostingHTMLRefresh() {
  const auto own = person();
  if (!own) {
    deleteHostingServer();
    return;
  }
  if (!requests_) return;
  account::Parameters parameters{{"playerId", own->id}};
  if (facts_ && facts_->peVersionChanged()) {
    facts_->clearPeVersionChanged();
    parameters["PEVersion"] = facts_->peVersion();
  }
  requests_->sendServerRequest(
      "ping", parameters, [this, alive = std::weak_ptr(alive_)](const account::WebAnswer& answer) {
        if (alive.expired()) return;
        if (answer.kind == account::AnswerKind::ok && answer.data == kBanned) {
          util::log::warn("the web service no longer lists this world: the session ends");
          sessions_.worldEnd(SessionEndReason::listingRefused);
        }
      });
}

void RelayServer::srvRefresh() {
  if (person()) {
    sendtoSRV(std::nullopt, {}, kSrvGameData);
  } else {
    deleteHostingServer();
  }
}

void RelayServer::deleteHostingServer() {
  // Said only when hosting through the relay server ran: a refusal before it began has its own line.
  if (srvHostingActive_ && hostingRefreshTimer_)
    util::log::info("hosting through the relay server ended; the listing is taken down");
  hostingRefreshTimer_.cancel();
  srvRefreshTimer_.cancel();
  if (srvSocket_) srvSocket_->close();
  srvSocket_.reset();
  waiting_.clear();
  sendDeleteServer();
}

void RelayServer::sendDeleteServer() {
  if (const auto own = person(); own && requests_)
    requests_->sendServerRequest("deleteServer", {{"playerId", own->id}}, {});
}

}  // namespace zarn::relay
