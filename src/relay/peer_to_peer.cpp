#include "relay/peer_to_peer.h"

#include <iostream>

#include "relay/raknet_datagrams.h"
#include "util/log.h"

namespace zarn::relay {
namespace {

constexpr const char* kLoopbackAddress = "127.0.0.1";

}  // namespace

PeerToPeerSettings PeerToPeerSettings::fromSettings(const platform::Settings& s) {
  PeerToPeerSettings out;
  const std::int64_t port = s.getInt("peerToPeerPort", out.port);
  if (port >= 1 && port <= 65535) out.port = static_cast<std::uint16_t>(port);
  out.address = s.getString("peerToPeerAddress");
  const std::int64_t maxHosts = s.getInt("maxPeerToPeerHosts", static_cast<std::int64_t>(out.maxHosts));
  if (maxHosts >= 1) out.maxHosts = static_cast<std::size_t>(maxHosts);
  return out;
}

PeerToPeer::PeerToPeer(Platform platform, Sessions& sessions, std::mutex& btLock, PeerToPeerSettings settings)
    : platform_(platform), sessions_(sessions), btLock_(btLock), settings_(settings) {}

PeerToPeer::~PeerToPeer() {
  endBTSession();
}

void PeerToPeer::reportOnce(bool& reported, const std::string& what, std::int32_t error) {
  if (std::exchange(reported, true)) return;
  // The compatibility library answers "unknown" when it cannot reach its daemon at all.
  if (error == platform::dnssd_error::kUnknown)
    util::log::warn(what + ": the Avahi daemon is not reachable (is avahi-daemon running?)");
  else
    util::log::warn(what + " (DNS-SD error " + std::to_string(error) + ")");
}

void PeerToPeer::dnssdRegistrationDidRegister(DNSSDRegistration& registration) {
  if (&registration != btRegistration_.get() || !btHostSocket_) return;
  util::log::info("the world is advertised to nearby devices over peer-to-peer (port " +
                  std::to_string(btHostSocket_->localPort()) + ")");
  btAdvertised_ = true;
  if (onAdvertised_) onAdvertised_();
}

void PeerToPeer::hostBT() {
  endBTSession();

  btHostSocket_ = sessions_.createSocket(hostReader_);
  const std::error_code bound = settings_.address.empty()
                                    ? btHostSocket_->bind(settings_.port)
                                    : btHostSocket_->bind(settings_.address, settings_.port);
  if (bound) {
    // Without the port nothing is advertised: peer-to-peer hosting stays off for this session.
    util::log::error("nearby players cannot join over peer-to-peer: cannot listen on port " +
                     std::to_string(settings_.port) + ": " + bound.message() +
                     ". Another program may hold it: stop it, or set peerToPeerPort to a free port");
    btHostSocket_->close();
    btHostSocket_.reset();
    return;
  }
  btRegistration_ = std::make_shared<DNSSDRegistration>(
      platform_.dnssd, std::string(kPeerToPeerDomain), std::string(kPeerToPeerType),
      platform_.device.vendorId(), btHostSocket_->localPort());
  btRegistration_->setDelegate(this);
  btRegistration_->start();
  // "advertised" comes once the daemon has taken the registration (dnssdRegistrationDidRegister).
  // A registration that fails leaves the socket open: it is only not advertised.
  btHostSocket_->receiveOnce();
}

void PeerToPeer::joinBT() {
  endBTSession();
  sessions_.resetGamePorts();
  btBrowser_ = std::make_shared<DNSSDBrowser>(platform_.dnssd, platform_.queue,
                                              std::string(kPeerToPeerDomain), std::string(kPeerToPeerType));
  btBrowser_->setDelegate(this);
  btBrowser_->startBrowse();
}

void PeerToPeer::endBTSession() {
  // Nothing stopped here reports back (no notification), so the lock is never taken twice.
  std::lock_guard lock(btLock_);
  btAdvertised_ = false;
  if (auto registration = std::exchange(btRegistration_, nullptr)) registration->stop();
  if (auto browser = std::exchange(btBrowser_, nullptr)) browser->stop();
  for (auto& [name, service] : std::exchange(btServices_, {})) service->stop();
  for (BTPair& pair : std::exchange(btPairs_, {})) {
    if (pair.clientSocket) pair.clientSocket->close();
    if (pair.serverSocket) pair.serverSocket->close();
    if (pair.service) pair.service->stop();
  }
  if (auto socket = std::exchange(btHostSocket_, nullptr)) socket->close();
}

void PeerToPeer::dnssdRegistrationDidNotRegister(DNSSDRegistration&, std::int32_t error) {
  // The world is then not advertised; hosting over the other paths goes on.
  reportOnce(reportedRegistration_, "advertising the world to nearby devices failed", error);
}

void PeerToPeer::dnssdBrowserDidNotBrowse(DNSSDBrowser&, std::int32_t error) {
  // Browsing resumes with the next joinBT or failed resolution.
  reportOnce(reportedBrowse_, "looking for nearby worlds failed", error);
}

void PeerToPeer::dnssdBrowserDidAddService(DNSSDBrowser&, const DNSSDServicePtr& service, bool) {
  {
    std::lock_guard lock(btLock_);
    if (service->name() == platform_.device.vendorId()) return;  // never join ourselves
    if (btServices_.contains(service->name())) return;
    if (btServices_.size() >= settings_.maxHosts) return;
    btServices_[service->name()] = service;
    service->setDelegate(this);
  }
  // Started after the lock is released: a resolve that cannot start reports at once, and that
  // report takes the lock.
  service->startResolve();
}

void PeerToPeer::dnssdServiceDidNotResolve(DNSSDService& service, std::int32_t) {
  {
    std::lock_guard lock(btLock_);
    const auto found = btServices_.find(service.name());
    if (found != btServices_.end() && found->second.get() == &service) btServices_.erase(found);
  }
  // Browsing again finds the host afresh.
  if (const auto browser = btBrowser_) {
    browser->stop();
    browser->startBrowse();
  }
}

void PeerToPeer::dnssdServiceDidResolveAddress(DNSSDService& service) {
  const auto found = btServices_.find(service.name());
  if (found == btServices_.end() || found->second.get() != &service) return;
  BTPair pair;
  pair.service = found->second;
  // The link reads both sockets; the pair holds it until they close.
  pair.link = std::make_shared<BTPairLink>(sessions_, service.resolvedAddress(),
                                           static_cast<std::uint16_t>(service.resolvedPort()));
  pair.clientSocket = pair.link->clientSocket();
  pair.serverSocket = pair.link->serverSocket();
  btPairs_.push_back(std::move(pair));
  util::log::info("found a nearby world over peer-to-peer at " +
                  util::log::outside(service.resolvedAddress()) + ":" +
                  std::to_string(service.resolvedPort()) + "; the game lists it among local worlds");
}

void PeerToPeer::hostDatagram(platform::UdpSocket& socket, const platform::ReceivedDatagram& d) {
  if (&socket != btHostSocket_.get()) return sessions_.drops().add(util::DropReason::noRecord);
  DatagramSink& players = sessions_.datagramSink();
  if (!players.switchedOn(RemoteListener::peerToPeer)) return;
  const platform::UdpSocketPtr listening = btHostSocket_;
  players.remotePlayerDatagram(listening, RemoteListener::peerToPeer, d, d.data, {}, 0);
}

BTPairLink::BTPairLink(Sessions& sessions, const std::string& hostAddress, std::uint16_t hostPort)
    : sessions_(sessions) {
  clientSocket_ = sessions_.createSocket(gameSide_);
  clientSocket_->bind(kLoopbackAddress, 0);
  clientSocket_->receiveOnce();
  serverSocket_ = sessions_.createSocket(hostSide_);
  serverSocket_->connect(hostAddress, hostPort);
  serverSocket_->receiveOnce();
}

void BTPairLink::fromGame(platform::UdpSocket&, const platform::ReceivedDatagram& d) {
  // Another process on this machine reaches the socket too, and must not speak for the game.
  if (!sessions_.takeGameDatagram(d)) return;
  const platform::UdpSocketPtr server = serverSocket_;
  server->send(d.data);
}

void BTPairLink::fromHost(platform::UdpSocket&, const platform::ReceivedDatagram& d) {
  const platform::UdpSocketPtr client = clientSocket_;
  sessions_.sendToGame(*client, d.data);
}

void PeerToPeer::pingPairs() {
  for (const BTPair& pair : btPairs_) {
    pair.serverSocket->send(sessions_.constructPing(kIdUnconnectedPing));
    pair.serverSocket->send(sessions_.constructPing(kIdUnconnectedPingOpen));
  }
}

}  // namespace zarn::relay
