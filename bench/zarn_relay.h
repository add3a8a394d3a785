// The hosting relay of the load benchmarks on its own main queue thread, on the Linux layers,
// with a session whose game is a sink of the benchmark's and whose WiFi socket listens on
// 127.0.0.2, hosted through a relay server of the benchmark's too when asked; and the loopback
// helpers they share.
//
// Every benchmark client binds an address of its own (nextClientAddress), as players on a network
// do: the relay bounds the records one source address may make. The relay is set up for as many
// players as the benchmarks bring.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "config/hosting.h"
#include "config/protocol.h"
#include "platform/documents.h"
#include "platform/fake/fake_device.h"
#include "platform/fake/fake_dnssd.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/recording_script_sink.h"
#include "platform/linux/asio_queue.h"
#include "platform/linux/asio_udp.h"
#include "platform/settings.h"
#include "relay/direct_join.h"
#include "relay/hosting_relay.h"
#include "relay/peer_to_peer.h"
#include "relay/relay_server.h"

namespace zarn::bench {

inline sockaddr_in loopback(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A loopback address no other client of this process has used: 127.1.0.1, 127.1.0.2, ...
inline std::string nextClientAddress() {
  static std::uint32_t next = 0;
  const std::uint32_t n = next++;
  return "127." + std::to_string(1 + n / 62500 % 250) + "." + std::to_string(n / 250 % 250) + "." +
         std::to_string(1 + n % 250);
}

inline std::uint16_t freePort(const char* address) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address(address), 0});
  return s.local_endpoint().port();
}

struct NoTable : zarn::platform::PortTable {
  std::optional<std::vector<zarn::platform::UdpTableEntry>> read() override { return std::nullopt; }
};
struct NoInterfaces : zarn::platform::InterfaceAddresses {
  std::optional<std::vector<zarn::platform::InterfaceAddress>> list() const override { return std::nullopt; }
};

// Somebody signed in, and a web service that lists the world at once on relay "eu1" at
// `relayPort`.
struct RelayAccount final : zarn::relay::SignedInPerson, zarn::relay::ListingRequests {
  explicit RelayAccount(std::uint16_t port) : relayPort(port) {}
  std::optional<zarn::players::OwnerIdentity> signedIn() const override {
    return zarn::players::OwnerIdentity{"1077", "Host", std::nullopt};
  }
  void sendServerRequest(std::string_view action, const zarn::account::Parameters&,
                         zarn::account::CompletionHandler handler) override {
    if (action == "insertServer" && handler)
      handler({zarn::account::AnswerKind::ok, "eu1," + std::to_string(relayPort), {}});
  }
  std::uint16_t relayPort;
};

// Nobody signed in: the world is not hosted through the relay server.
struct NobodySignedIn final : zarn::relay::SignedInPerson {
  std::optional<zarn::players::OwnerIdentity> signedIn() const override { return std::nullopt; }
};

// No voice engine: the benchmarks measure the game's datagrams.
struct NoVoice final : zarn::relay::VoiceChat {
  void vc_stop() override {}
};

// The relay server's address when the world is hosted through one.
inline constexpr const char* kRelayServerAddress = "127.0.0.7";

// The hosting relay on its own main queue thread, in a session whose game is the sink and whose
// WiFi socket listens on 127.0.0.2. The fake player is there too (its login goes nowhere: the
// sink only echoes). With `relayServerPort`, the world is also hosted through the relay server at
// kRelayServerAddress and that port, with the built-in Internet configuration.
class ZarnRelay {
 public:
  // Players in all, and players whose connection the game has not taken yet.
  static constexpr int kMaxPlayers = 4096;

  explicit ZarnRelay(std::uint16_t sinkPort, std::optional<std::uint16_t> relayServerPort = std::nullopt)
      : wifiPort_(freePort("127.0.0.2")),
        dir_(std::filesystem::temp_directory_path() /
             ("zarn-relay-load-" + std::to_string(::getpid()) + "-" + std::to_string(instances()++))),
        settings_(nlohmann::json{{"gameHost", "127.0.0.1"},
                                 {"gamePort", sinkPort},
                                 {"wifiAddress", "127.0.0.2"},
                                 {"wifiPort", wifiPort_},
                                 {"maxPlayers", kMaxPlayers},
                                 {"handshakeMargin", kMaxPlayers}}),
        documents_((std::filesystem::create_directories(dir_), dir_)),
        udp_(queue_),
        protocol_(settings_, "zarn-relay-load-key", documents_, script_, http_),
        hosting_("zarn-relay-load-key", documents_, script_),
        account_(relayServerPort.value_or(0)),
        viaRelayServer_(relayServerPort.has_value()),
        sessions_({queue_, udp_, table_, interfaces_}, players_, protocol_.handshakeSteps(),
                  zarn::relay::RelaySettings::fromSettings(settings_),
                  viaRelayServer_ ? static_cast<zarn::relay::SignedInPerson&>(account_) : nobody_),
        server_(zarn::relay::RelayServer::Platform{queue_, udp_, script_}, sessions_, players_,
                zarn::relay::RelayServerSettings{"zarn.test", "salt", kRelayServerAddress, "127.0.0.1"},
                {viaRelayServer_ ? &account_ : nullptr, nullptr}),
        peerToPeer_({queue_, dnsSd_, device_}, sessions_, btLock_),
        directJoin_(sessions_, http_, script_, settings_),
        relay_(queue_, players_, sessions_, settings_, protocol_, hosting_,
               zarn::relay::RelayPaths{server_, peerToPeer_, directJoin_, voice_}) {
    queue_.post([this] {
      protocol_.getFailsafeData();
      protocol_.loadProtocolConfig(false);
      hosting_.loadHostingConfig();
      if (viaRelayServer_) {
        nlohmann::json configs = zarn::config::defaultHostingConfigs();
        configs[0]["selected"] = 1;
        hosting_.saveHostingConfig({0, "saveHostingConfig", nlohmann::json::array({configs.dump()})});
      }
      relay_.sessions().setAppActive(false);
      relay_.sessions().worldStart();
      if (viaRelayServer_) server_.hostInternet();
    });
    thread_ = std::thread([this] { queue_.run(); });
  }
  ~ZarnRelay() {
    queue_.post([this] { relay_.sessions().worldEnd(relay::SessionEndReason::worldClosed); });
    queue_.stop();
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t port() const { return wifiPort_; }
  // The relay's main queue and its relay-server path (none unless hosted through one), for a part
  // that a benchmark adds on the relay's thread (through onRelay).
  zarn::platform::MainQueue& queue() { return queue_; }
  zarn::relay::RelayServer* relayServer() { return viaRelayServer_ ? &server_ : nullptr; }

  // Runs `fn` on the relay's thread and answers its result once it has run.
  template <typename Fn>
  auto onRelay(Fn fn) -> decltype(fn(std::declval<zarn::relay::HostingRelay&>())) {
    using R = decltype(fn(relay_));
    std::promise<R> done;
    queue_.post([&] {
      if constexpr (std::is_void_v<R>) {
        fn(relay_);
        done.set_value();
      } else {
        done.set_value(fn(relay_));
      }
    });
    return done.get_future().get();
  }

 private:
  std::uint16_t wifiPort_;
  std::filesystem::path dir_;
  zarn::platform::Settings settings_;
  zarn::platform::Documents documents_;
  zarn::platform::linux_impl::AsioQueue queue_;
  zarn::platform::linux_impl::AsioUdpFactory udp_;
  zarn::platform::fake::RecordingScriptSink script_;
  zarn::platform::fake::FakeHttpClient http_;
  NoTable table_;
  NoInterfaces interfaces_;
  zarn::config::ProtocolState protocol_;
  zarn::config::HostingConfigs hosting_;
  RelayAccount account_;
  bool viaRelayServer_;
  NobodySignedIn nobody_;
  // DNS-SD that never answers: peer-to-peer browsing and advertising wait, silently.
  zarn::platform::fake::FakeDnsSd dnsSd_;
  zarn::platform::fake::FakeDeviceInfo device_;
  std::mutex btLock_;
  NoVoice voice_;
  // In the order data flows: the registry and the sessions, the paths, the relay given the paths.
  zarn::players::PlayerRegistry players_;
  zarn::relay::Sessions sessions_;
  zarn::relay::RelayServer server_;
  zarn::relay::PeerToPeer peerToPeer_;
  zarn::relay::DirectJoin directJoin_;
  zarn::relay::HostingRelay relay_;
  std::thread thread_;

  static int& instances() {
    static int n = 0;
    return n;
  }
};

}  // namespace zarn::bench
