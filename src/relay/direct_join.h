// The direct join of a server by its address (typed, or taken from the list), and the server list.
//
// "getPMdata" fetches the list that the web service publishes and hands its text to the page.
// "joinPM" makes the chosen server look like a server on the local network: a socket connected to
// it and a local socket that the game talks to, between which every datagram passes unchanged; the
// port watch pings the server once a second while the join is active, and the first pong that
// reaches the game is announced to the page with "connectedToServer(true)". "closePM" ends it.
//
// Main queue only (the HTTP client delivers its answers there).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/web_service.h"
#include "platform/bridge.h"
#include "platform/http_client.h"
#include "platform/settings.h"
#include "platform/udp.h"
#include "relay/paths.h"
#include "relay/session.h"
#include "util/bytes.h"

namespace zarn::relay {

inline constexpr platform::Duration kServerListTimeout = std::chrono::seconds(30);

// "<origin>/<apiPathSegment>/list?gametype=<game type>&search=<search>", each value escaped by
// itself as every web-service parameter is.
std::string serverListUrl(const config::WebService& service, std::string_view gameType,
                          std::string_view search);
// The list's body as ASCII text: a byte above 0x7F, which is no ASCII, becomes "?".
std::string asciiText(std::string_view body);

class DirectJoin final : public DirectJoinPath {
 public:
  DirectJoin(Sessions& sessions, platform::HttpClient& http, platform::ScriptSink& script,
             const platform::Settings& settings);
  ~DirectJoin();
  DirectJoin(const DirectJoin&) = delete;
  DirectJoin& operator=(const DirectJoin&) = delete;

  // "getPMdata", "joinPM" and "closePM".
  void registerCommands(platform::CommandRouter& router);
  void getPMdata(const platform::BridgeCommand& command);
  void joinPM(const platform::BridgeCommand& command);
  void closePM(const platform::BridgeCommand& command);

  // A join is active (pmJoined).
  bool joined() const override { return pmJoined_; }
  // The port watch's keep-alive while joined: pings 1 and 2 to the server.
  void ping() override;

  bool pmConnectedShown() const { return pmConnectedShown_; }
  // How the join stands, for the pages: "waiting" for the server's first answer, "answered", or
  // "silent" once it has not answered for kSilentPings pings.
  std::string_view joinState() const {
    return pmConnectedShown_ ? "answered" : unansweredPings_ >= kSilentPings ? "silent" : "waiting";
  }
  // The joined server as "host:port".
  const std::string& joinedServer() const { return joinedServer_; }
  const platform::UdpSocketPtr& pmServerSocket() const { return pmServerSocket_; }
  const platform::UdpSocketPtr& pmLocalSocket() const { return pmLocalSocket_; }

 private:
  void closeSockets();
  // From the local game (Sessions::takeGameDatagram): to the server.
  void fromGame(platform::UdpSocket& socket, const platform::ReceivedDatagram& datagram);
  // From the server: to the local game (Sessions::sendToGame).
  void fromServer(platform::UdpSocket& socket, const platform::ReceivedDatagram& datagram);

  Sessions& sessions_;
  platform::HttpClient& http_;
  platform::ScriptSink& script_;
  const platform::Settings& settings_;
  bool pmJoined_ = false;
  bool pmConnectedShown_ = false;
  // Pings without an answer since the join; the server as "host:port", and as the console shows it.
  static constexpr int kSilentPings = 10;
  int unansweredPings_ = 0;
  std::string joinedServer_;
  std::string shownServer_;
  EachDatagram<DirectJoin, &DirectJoin::fromGame> localReader_{*this};
  EachDatagram<DirectJoin, &DirectJoin::fromServer> serverReader_{*this};
  platform::UdpSocketPtr pmServerSocket_;
  platform::UdpSocketPtr pmLocalSocket_;
  // Answers of the list request hold this weakly: one may come after we are gone.
  std::shared_ptr<DirectJoin*> alive_;
};

}  // namespace zarn::relay
