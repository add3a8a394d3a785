// What the relay-server paths read from the rest of the application: the web requests
// (ListingRequests) and the hosted session's facts for the listing (RelayHostFacts); and what the
// packet rules ask of the running session (SessionControl).
// Main queue only.
#pragma once

#include <optional>
#include <string>

#include "account/web_request.h"
#include "app/voice_subsystem.h"
#include "config/hosting.h"
#include "config/protocol.h"
#include "platform/device.h"
#include "relay/peer_to_peer.h"
#include "relay/relay_server.h"
#include "relay/session.h"
#include "server/ban_list.h"
#include "server/session_control.h"
#include "server/session_events.h"

namespace zarn::app {

class CoreListingRequests final : public relay::ListingRequests {
 public:
  explicit CoreListingRequests(account::WebRequests& web) : web_(web) {}

  void sendServerRequest(std::string_view action, const account::Parameters& parameters,
                         account::CompletionHandler handler) override {
    web_.sendServerRequest(action, parameters, std::move(handler));
  }

 private:
  account::WebRequests& web_;
};

// Made after the relay-server path (it reads the session's events, which act through the relay):
// it plugs itself into the path for its lifetime.
class CoreHostFacts final : public relay::RelayHostFacts {
 public:
  CoreHostFacts(relay::RelayServer& server, const config::HostingConfigs& hosting,
                server::SessionEvents& events, const server::BanList& banList,
                const config::ProtocolState& protocol, const platform::DeviceInfo& device)
      : server_(server),
        hosting_(hosting),
        events_(events),
        banList_(banList),
        protocol_(protocol),
        device_(device) {
    server_.setHostFacts(this);
  }
  ~CoreHostFacts() override { server_.setHostFacts(nullptr); }
  CoreHostFacts(const CoreHostFacts&) = delete;
  CoreHostFacts& operator=(const CoreHostFacts&) = delete;

  relay::ListingInputs listingInputs() const override;
  std::string peVersion() const override { return protocol_.peVersion().value_or(""); }
  bool peVersionChanged() const override { return events_.peVersionChanged(); }
  void clearPeVersionChanged() override { events_.clearPeVersionChanged(); }

 private:
  relay::RelayServer& server_;
  const config::HostingConfigs& hosting_;
  server::SessionEvents& events_;
  const server::BanList& banList_;
  const config::ProtocolState& protocol_;
  const platform::DeviceInfo& device_;
};

// The packet rules' calls into the running session (its end, the fake player's login step and
// time-out), the relay server (relay messages, the hosting page) and voice (spoken notices), all
// made before it.
class CoreSessionControl final : public server::SessionControl {
 public:
  CoreSessionControl(relay::Sessions& sessions, relay::RelayServer& relayServer,
                     const relay::PeerToPeer& peerToPeer, VoiceSubsystem& voice)
      : sessions_(sessions), relayServer_(relayServer), peerToPeer_(peerToPeer), voice_(voice) {}

  void worldEnd() override;
  std::optional<std::int32_t> handshakeStepIndex() const override;
  void setHandshakeStepIndex(std::int32_t index) override;
  void setFakePlayerTimeout(std::int32_t seconds) override;
  void serverAudioMessage(const std::string& text) override { voice_.notices().serverAudioMessage(text); }
  void sendtoSRV(const players::MCPlayer& player, util::ByteView data, std::uint8_t dataType) override {
    relayServer_.sendToPlayer(player, data, dataType);
  }
  void hostingHTMLRefresh() override { relayServer_.hostingHTMLRefresh(); }
  server::HostedOn hostedOn() const override;

 private:
  relay::Sessions& sessions_;
  relay::RelayServer& relayServer_;
  const relay::PeerToPeer& peerToPeer_;
  VoiceSubsystem& voice_;
};

}  // namespace zarn::app
