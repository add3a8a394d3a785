// Which address WiFi players join at, and in words why there is none. A pure function of the
// settings and the machine's interface list, so the start-up check and the session start agree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/interface_addresses.h"
#include "relay/session.h"

namespace zarn::relay {

struct WifiChoice {
  // Where WiFi players join; nothing when they cannot.
  std::optional<std::string> address;
  // A setting that cannot work, or no usable address: why, and what the user can do.
  std::optional<std::string> problem;
  // Set when one of several addresses was picked: the others, and how to choose.
  std::optional<std::string> note;
};

WifiChoice chooseWifiAddress(const RelaySettings& settings,
                             const std::optional<std::vector<platform::InterfaceAddress>>& interfaces);

}  // namespace zarn::relay
