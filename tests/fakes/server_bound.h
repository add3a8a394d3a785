// How a relay server reads what the program sends it: a relayed or a control message (see
// relay/relay_message.h for the forms), accepted only when its digest matches the salt. Only the
// test relay server and the tests of the forms read these; the program itself never does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace zarn::fakes {

// A relayed or control message after its digest matched. A control message has an empty target
// and no payload.
struct ServerBoundMessage {
  std::string target;
  std::uint8_t type = 0;
  std::string senderId;
  util::Bytes payload;
  bool control() const { return target.empty(); }
};

// None for a digest that does not match, a form that is neither, or a sender id that is not a
// relay id.
std::optional<ServerBoundMessage> parseServerBound(util::ByteView datagram, std::string_view salt);

}  // namespace zarn::fakes
