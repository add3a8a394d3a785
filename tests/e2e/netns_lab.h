// Two network namespaces of the test's own, joined by a veth link, each with its own system bus
// (dbus-daemon on a socket in a temporary folder) and its own avahi-daemon, so that DNS-SD runs for
// real without a single multicast packet reaching the machine's own networks.
//
// Each avahi-daemon runs in a private mount namespace with an empty /run of its own (its pid and
// socket files live there), without chroot, as root. Everything the lab starts is ended by its
// pid, and the namespaces (with their link) are deleted, when the lab goes.
//
// It needs root, iproute2's `ip netns`, dbus-daemon and avahi-daemon; unavailable() names what is
// missing so that a test can skip.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarn::e2e {

class NetnsLab {
 public:
  struct Host {
    std::string netns;       // the namespace's name
    std::string address;     // its IPv4 address on the link
    std::string busAddress;  // DBUS_SYSTEM_BUS_ADDRESS of its bus
    std::filesystem::path avahiLog;
  };

  // Why no lab can be made on this machine, or nothing when one can.
  static std::optional<std::string> unavailable();

  NetnsLab();
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // Empty when the lab stands (both daemons up); otherwise what went wrong.
  const std::string& error() const { return error_; }
  // The machine refused the namespaces or their link (a container without the right to make them).
  bool refused() const { return refused_; }
  const Host& a() const { return hosts_[0]; }
  const Host& b() const { return hosts_[1]; }

  // Runs fn on a thread inside the host's namespace and waits for it. Sockets opened there stay in
  // that namespace, and processes spawned there start in it.
  static void runIn(const Host& host, const std::function<void()>& fn);
  // Both daemons' logs, for a failure message.
  std::string logs() const;

 private:
  bool run(const std::vector<std::string>& ipArgs);
  bool startDaemons(Host& host, const std::string& hostName);
  pid_t spawnIn(const Host& host, const std::vector<std::string>& argv, const std::filesystem::path& log,
                bool privateRun);

  std::filesystem::path dir_;
  Host hosts_[2];
  std::vector<pid_t> pids_;
  std::vector<std::string> namespaces_;
  std::string error_;
  bool refused_ = false;
};

}  // namespace zarn::e2e
