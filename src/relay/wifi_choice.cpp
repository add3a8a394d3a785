/*
 * Picks the address WiFi players join at, and turns a failed bind into advice. chooseWifiAddress
 * settles its cases in order: an interface list that could not be read, an explicit wifiAddress,
 * then the first IPv4 address on an interface matching wifiInterface. Each path sets either the
 * address or the problem, and only the last one can add a note. The helpers word address and
 * interface lists for those messages, and nothing is kept between calls.
 */
#include "relay/wifi_choice.h"

#include <algorithm>

namespace zarn::relay {
namespace {

using platform::InterfaceAddress;

std::string listed(const std::vector<const InterfaceAddress*>& entries) {
  std::string out;
  for (const InterfaceAddress* a : entries) {
    if (!out.empty()) out += ", ";
    out += a->address + " (" + a->interfaceName + ")";
  }
  return out.empty() ? "none" : out;
}

// An interface with several addresses has several entries, so a name is added only once, in order
// of first appearance.
std::string interfaceNames(const std::vector<InterfaceAddress>& list) {
  std::vector<std::string> names;
  for (const InterfaceAddress& a : list)
    if (!a.loopback && std::find(names.begin(), names.end(), a.interfaceName) == names.end())
      names.push_back(a.interfaceName);
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none but loopback" : out;
}

}  // namespace

WifiChoice chooseWifiAddress(const RelaySettings& settings,
                             const std::optional<std::vector<InterfaceAddress>>& interfaces) {
  WifiChoice out;
  // No list at all differs from an empty one: a set wifiAddress is then taken unchecked, as there
  // is nothing to compare it with.
  if (!interfaces) {
    if (settings.wifiAddress)
      out.address = settings.wifiAddress;
    else
      out.problem =
          "cannot read this machine's network interfaces: players on the network cannot join. "
          "Set wifiAddress to the address they should use";
    return out;
  }
  const auto& list = *interfaces;
  if (settings.wifiAddress) {
    // The whole of 127.0.0.0/8 is this machine's, whatever the loopback interface lists.
    const bool ours = settings.wifiAddress->starts_with("127.") ||
                      std::any_of(list.begin(), list.end(), [&](const InterfaceAddress& a) {
                        // The match is on exact text, and loopback or IPv6 entries count too,
                        // although the message below lists only IPv4 addresses outside loopback.
                        return a.address == *settings.wifiAddress;
                      });
    if (ours) {
      out.address = settings.wifiAddress;
    } else {
      std::vector<const InterfaceAddress*> v4;
      for (const auto& a : list)
        if (a.ipv4 && !a.loopback) v4.push_back(&a);
      out.problem = "the wifiAddress setting " + *settings.wifiAddress +
                    " is not an address of this machine (its addresses: " + listed(v4) +
                    "). Set wifiAddress to one of them, or remove it";
    }
    return out;
  }

  std::vector<const InterfaceAddress*> named;       // non-loopback interfaces that match the name
  std::vector<const InterfaceAddress*> candidates;  // their IPv4 addresses
  for (const auto& a : list) {
    // The setting matches any part of a name, case included: "en" takes both en0 and en1, and an
    // empty setting matches every interface but loopback.
    if (a.loopback || a.interfaceName.find(settings.wifiInterface) == std::string::npos) continue;
    // Kept apart from candidates so that a name matching nothing can be told from an interface
    // that matches but has no IPv4 address.
    named.push_back(&a);
    if (a.ipv4) candidates.push_back(&a);
  }
  if (candidates.empty()) {
    if (!settings.wifiInterface.empty() && named.empty()) {
      out.problem = "no network interface matches the wifiInterface setting \"" + settings.wifiInterface +
                    "\" (interfaces here: " + interfaceNames(list) +
                    "). Set wifiInterface to one of them, or remove it";
    } else if (!settings.wifiInterface.empty()) {
      // named has at least one entry here, since the branch above took the empty case; front()
      // relies on that.
      out.problem = "the interface \"" + named.front()->interfaceName +
                    "\" (the wifiInterface setting) has no IPv4 address: players on the network cannot join. "
                    "Connect it to the network, or choose another interface";
    } else {
      out.problem =
          "this machine has no IPv4 network address besides loopback: players on the network cannot join. "
          "Connect it to the network";
    }
    return out;
  }
  // The interface list's own order decides which candidate wins.
  out.address = candidates.front()->address;
  if (candidates.size() > 1) {
    const std::vector<const InterfaceAddress*> others(candidates.begin() + 1, candidates.end());
    out.note = "picked " + listed({candidates.front()}) +
               " for players on the network; also here: " + listed(others) +
               ". Set wifiInterface or wifiAddress to choose";
  }
  return out;
}

std::string bindAdvice(const BindFailure& f) {
  const std::string where =
      (f.address.empty() ? std::string("port") : f.address + ":") + std::to_string(f.port);
  const std::string setting(f.portSetting);
  std::string out = "cannot listen on " + where + ": " + f.error.message() + ". ";
  // Comparing with std::errc goes through the error's category, so the platform's own error number
  // is matched by meaning. The port setting is advised for a busy or privileged port, the address
  // setting for an address that is not available.
  if (f.error == std::errc::address_in_use) {
    out += f.holder ? "It is held by " + *f.holder
                    : std::string("Another program holds it (a second zarn, a game server)");
    out += ": stop that program, or set " + setting + " to a free port";
    // A game listening on every address takes the network's players itself.
    if (f.holder && f.holder->find("0.0.0.0:") != std::string::npos)
      out += " (a game that listens on every address takes players on the network itself, without zarn)";
  } else if (f.error == std::errc::permission_denied) {
    out += "Ports below 1024 need privileges: set " + setting + " to 1024 or above";
  } else if (f.error == std::errc::address_not_available) {
    out += f.address + " is not an address of this machine (any more)";
    // Without a setting that names the address there is nothing to change, so the advice turns to
    // the connection.
    out += f.addressSetting.empty()
               ? std::string(": check the network connection")
               : ": set " + std::string(f.addressSetting) + " to one of its addresses, or remove it";
  } else {
    out += "Set " + setting + " to another port";
  }
  return out;
}

}  // namespace zarn::relay
