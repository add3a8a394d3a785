// The relay of a hosted world put together, in the order data flows: the player registry and the
// sessions come first (the owner makes them), then the paths made with them (relay server,
// peer-to-peer, direct join, voice), then this: the record admission, the frame processor, packet
// injection and the datagram dispatcher given the paths, wired to each other and to the protocol
// and hosting configurations. The composition root owns one and connects its start-up (port
// watch, session end on activity) to it.
//
// Main queue only.
#pragma once

#include "codec/frame_codec.h"
#include "config/hosting.h"
#include "config/protocol.h"
#include "platform/interface_addresses.h"
#include "platform/main_queue.h"
#include "platform/port_table.h"
#include "platform/settings.h"
#include "platform/udp.h"
#include "players/record_admission.h"
#include "players/registry.h"
#include "relay/dispatcher.h"
#include "relay/injection.h"
#include "relay/session.h"

namespace zarn::relay {

// Descriptors kept free when a new source would get a record ("descriptorReserve"; 0: none).
inline constexpr std::int64_t kDefaultDescriptorReserve = 32;

class HostingRelay {
 public:
  // `players` and `sessions` are the owner's, made before the paths; all outlive this.
  HostingRelay(platform::MainQueue& queue, players::PlayerRegistry& players, Sessions& sessions,
               const platform::Settings& settings, config::ProtocolState& protocol,
               const config::HostingConfigs& hosting, RelayPaths paths);
  // Takes back what it plugged into the registry and the sessions, which outlive it.
  ~HostingRelay();
  HostingRelay(const HostingRelay&) = delete;
  HostingRelay& operator=(const HostingRelay&) = delete;

  // One pass of the port watch; `appActive` is the application's activity at this moment.
  void portCheck(bool appActive);

  players::PlayerRegistry& players() { return players_; }
  Sessions& sessions() { return sessions_; }
  codec::FrameCodec& codec() { return codec_; }
  Injection& injection() { return injection_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  const RelayPaths& paths() const { return dispatcher_.paths(); }
  players::RecordAdmission& admission() { return admission_; }

 private:
  // The protocol configuration as the dispatcher needs it.
  class Protocol final : public ProtocolSelection {
   public:
    explicit Protocol(config::ProtocolState& state) : state_(state) {}
    void loadProtocolConfig(bool next) override { state_.loadProtocolConfig(next); }
    PongTexts pongTexts() const override;

   private:
    config::ProtocolState& state_;
  };
  // The frame processor keeps the running session's split packets in that session's store.
  class SplitStoreLending final : public SessionListener {
   public:
    SplitStoreLending(Sessions& sessions, codec::FrameCodec& codec) : sessions_(sessions), codec_(codec) {}
    void sessionStarted() override { codec_.lendSplitStore(sessions_.session()->splitFragments); }
    void sessionEnded() override { codec_.giveBackSplitStore(); }

   private:
    Sessions& sessions_;
    codec::FrameCodec& codec_;
  };

  Protocol protocol_;
  players::PlayerRegistry& players_;
  players::RecordAdmission admission_;
  Sessions& sessions_;
  codec::FrameCodec codec_;
  Injection injection_;
  SplitStoreLending splitStoreLending_{sessions_, codec_};
  Dispatcher dispatcher_;
};

}  // namespace zarn::relay
