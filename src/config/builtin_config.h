// The protocol configuration built into the application: one entry, "p43", for the 0.14
// generation of the game, with the fake player's 18-step scripted login.
//
// The login carries values of the installation's own (the client secret, the second body's
// client id, UUID and LAN address, and the 64 x 64 RGBA skin); they are settings with defaults.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/settings.h"
#include "util/bytes.h"

namespace zarn::config {

inline constexpr std::size_t kSkinBytes = 64 * 64 * 4;
inline constexpr std::size_t kLanAddressLength = 18;

struct LoginIdentity {
  util::Bytes clientSecret;  // 16 bytes ("loginClientSecret", 32 hex digits)
  std::uint64_t clientId;    // second body only ("loginClientId")
  util::Bytes clientUuid;    // 16 bytes, second body only ("loginClientUuid", 32 hex digits)
  std::string lanAddress;    // 18 characters, second body only ("loginLanAddress")
  util::Bytes skin;          // kSkinBytes of RGBA ("loginSkin", hex text)
};

// The settings' values; a value of the wrong type or size gives the default.
LoginIdentity loginIdentityFromSettings(const platform::Settings& settings);

// The login game packet: wrapper byte 0x8E, LOGIN 0x8F, then the body. The first body has client
// id 0, a zero UUID and "127.0.0.1:19132" padded with three NULs; the second the identity's own.
util::Bytes loginPacket(const LoginIdentity& identity, bool secondBody);

nlohmann::json builtinProtocolConfig(const LoginIdentity& identity);

}  // namespace zarn::config
