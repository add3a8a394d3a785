// Hosting and joining worlds over DNS-SD (shown to the user as Bluetooth).
//
// A host advertises its world as a service of type "_zarnpe._udp." in "local.", named by the
// device's vendor identifier and answering on the peer-to-peer port (19130); the datagrams that
// reach that socket take the dispatcher's remote-player path. A joiner browses for the type,
// resolves every host it finds and makes a BTPair for each: a local socket that the game talks to
// and a socket connected to the host, between which datagrams pass unchanged (BTPairLink reads
// both); the port watch pings
// every pair's host so that the game lists each one as a server on its local network. The local
// socket takes datagrams only from the local game, by the joining paths' one rule
// (Sessions::takeGameDatagram), and the host's answers go to the game (Sessions::sendToGame).
// Browsing and hosting exclude each other: hostBT ends browsing, joinBT ends hosting.
//
// Bounds: at most `maxHosts` services are kept (and so at most that many pairs of sockets); hosts
// found beyond that are skipped like duplicates until the next browse.
//
// Main queue only. btLock (made with the module's shared objects) is held around changes of the
// service list and the browse and resolve starts and stops that go with them, as the rest of the
// application expects of it; it is never held across a call that may come back here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"
#include "platform/dnssd.h"
#include "platform/main_queue.h"
#include "platform/settings.h"
#include "platform/udp.h"
#include "relay/dnssd_wrappers.h"
#include "relay/paths.h"
#include "relay/session.h"
#include "util/bytes.h"

namespace zarn::relay {

inline constexpr std::string_view kPeerToPeerDomain = "local.";
inline constexpr std::string_view kPeerToPeerType = "_zarnpe._udp.";
inline constexpr std::uint16_t kPeerToPeerPort = 19130;
inline constexpr std::size_t kDefaultMaxPeerToPeerHosts = 32;

class BTPairLink;

// One resolved host: the socket connected to it and the local socket the game talks to.
struct BTPair {
  DNSSDServicePtr service;
  platform::UdpSocketPtr serverSocket;  // connected to the resolved host and port
  platform::UdpSocketPtr clientSocket;  // bound to the loopback address: only the local game reaches it
  std::shared_ptr<BTPairLink> link;     // reads both sockets
};

// What passes between the game and one resolved host: the game's datagrams (only the game's, as
// Sessions::takeGameDatagram tells them) to the host, the host's to the game (Sessions::sendToGame).
class BTPairLink {
 public:
  // Opens both sockets: the local one on the loopback address, the other connected to the host.
  BTPairLink(Sessions& sessions, const std::string& hostAddress, std::uint16_t hostPort);
  BTPairLink(const BTPairLink&) = delete;
  BTPairLink& operator=(const BTPairLink&) = delete;

  const platform::UdpSocketPtr& serverSocket() const { return serverSocket_; }
  const platform::UdpSocketPtr& clientSocket() const { return clientSocket_; }

 private:
  void fromGame(platform::UdpSocket& socket, const platform::ReceivedDatagram& datagram);
  void fromHost(platform::UdpSocket& socket, const platform::ReceivedDatagram& datagram);

  Sessions& sessions_;
  EachDatagram<BTPairLink, &BTPairLink::fromGame> gameSide_{*this};
  EachDatagram<BTPairLink, &BTPairLink::fromHost> hostSide_{*this};
  platform::UdpSocketPtr clientSocket_;
  platform::UdpSocketPtr serverSocket_;
};

struct PeerToPeerSettings {
  std::uint16_t port = kPeerToPeerPort;
  // The address hosting listens on; empty: all addresses. Tests pin it to a loopback address.
  std::string address;
  std::size_t maxHosts = kDefaultMaxPeerToPeerHosts;

  // Keys "peerToPeerPort" (1 to 65535), "peerToPeerAddress" and "maxPeerToPeerHosts" (at least 1);
  // others keep the default.
  static PeerToPeerSettings fromSettings(const platform::Settings& settings);
};

class PeerToPeer final : public PeerToPeerPath,
                         DNSSDRegistrationDelegate,
                         DNSSDBrowserDelegate,
                         DNSSDServiceDelegate {
 public:
  struct Platform {
    platform::MainQueue& queue;
    platform::DnsSd& dnssd;
    const platform::DeviceInfo& device;  // the vendor identifier names our own service
  };

  // The sockets are made by `sessions`, so that they report to the dispatcher.
  PeerToPeer(Platform platform, Sessions& sessions, std::mutex& btLock, PeerToPeerSettings settings = {});
  ~PeerToPeer();
  PeerToPeer(const PeerToPeer&) = delete;
  PeerToPeer& operator=(const PeerToPeer&) = delete;

  // Advertises the world (after ending browsing and any earlier hosting).
  void hostBT() override;
  // Browses for hosts (after ending hosting and any earlier browsing); no game port is known then.
  void joinBT() override;
  // Stops advertising and browsing, forgets the services and closes every pair and the host socket.
  void endBTSession() override;

  // The port watch's keep-alive: pings 1 and 2 to every pair's host.
  void pingPairs() override;

  // The daemon has taken the current hosting's advertisement.
  bool advertised() const { return btAdvertised_; }
  // Runs each time an advertisement is taken (none: nothing runs).
  void onAdvertised(std::function<void()> advertised) { onAdvertised_ = std::move(advertised); }

  // The listening socket while hosting (btHostSocket).
  platform::UdpSocketPtr hostSocket() const { return btHostSocket_; }
  const std::vector<BTPair>& btPairs() const { return btPairs_; }
  const std::map<std::string, DNSSDServicePtr>& btServices() const { return btServices_; }
  const std::shared_ptr<DNSSDRegistration>& btRegistration() const { return btRegistration_; }
  const std::shared_ptr<DNSSDBrowser>& btBrowser() const { return btBrowser_; }

 private:
  void dnssdRegistrationDidRegister(DNSSDRegistration& registration) override;
  void dnssdRegistrationDidNotRegister(DNSSDRegistration&, std::int32_t error) override;
  void dnssdBrowserDidNotBrowse(DNSSDBrowser&, std::int32_t error) override;
  void dnssdBrowserDidAddService(DNSSDBrowser&, const DNSSDServicePtr& service, bool moreComing) override;
  void dnssdServiceDidNotResolve(DNSSDService& service, std::int32_t error) override;
  void dnssdServiceDidResolveAddress(DNSSDService& service) override;
  // A failure to advertise or to browse goes to the console as a warning, once per kind.
  void reportOnce(bool& reported, const std::string& what, std::int32_t error);
  // A datagram on the listening socket: the active hosting configuration's switch, then the
  // dispatcher's remote-player path.
  void hostDatagram(platform::UdpSocket& socket, const platform::ReceivedDatagram& datagram);

  Platform platform_;
  Sessions& sessions_;
  std::mutex& btLock_;
  bool btAdvertised_ = false;
  std::function<void()> onAdvertised_;
  PeerToPeerSettings settings_;
  bool reportedRegistration_ = false;
  bool reportedBrowse_ = false;

  std::map<std::string, DNSSDServicePtr> btServices_;
  std::vector<BTPair> btPairs_;
  std::shared_ptr<DNSSDRegistration> btRegistration_;
  std::shared_ptr<DNSSDBrowser> btBrowser_;
  EachDatagram<PeerToPeer, &PeerToPeer::hostDatagram> hostReader_{*this};
  platform::UdpSocketPtr btHostSocket_;
};

}  // namespace zarn::relay
