// Which address WiFi players join at, and in words why there is none. A pure function of the
// settings and the machine's interface list, so the start-up check and the session start agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

// A port that could not be had: where, why, and what holds it when that is known.
struct BindFailure {
  std::string address;  // the address asked for ("" for every address)
  std::uint16_t port = 0;
  std::error_code error;
  std::string_view portSetting;     // the setting that moves the port ("wifiPort", "peerToPeerPort")
  std::string_view addressSetting;  // the setting that names the address ("wifiAddress"), or empty
  // "mcpe (pid 812) on 0.0.0.0:19132", when the port table names the holder.
  std::optional<std::string> holder;
};

// "cannot listen on A:P: <reason>. <what to do>", the advice following the error number.
std::string bindAdvice(const BindFailure& failure);

}  // namespace zarn::relay
