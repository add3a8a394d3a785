// Where the session's sockets deliver what they hear: every datagram and every socket failure of
// the sockets the relay makes goes to one sink, the datagram dispatcher. Until a dispatcher is
// plugged in, the null sink completes each receive and drops what it got.
//
// Main queue only (the socket facility calls back there).
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "platform/udp.h"
#include "util/bytes.h"

namespace zarn::relay {

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Answers whether the pending receive is complete (the dispatcher always answers true and queues
  // the socket's next receive itself).
  virtual bool didReceiveDatagram(platform::UdpSocket& socket, util::ByteView data, const std::string& host,
                                  std::uint16_t port) = 0;
  virtual void didNotReceiveDatagram(platform::UdpSocket& socket, std::error_code error) = 0;
  virtual void didNotSendDatagram(platform::UdpSocket& socket, std::error_code error) = 0;
};

class NullDatagramSink final : public DatagramSink {
 public:
  bool didReceiveDatagram(platform::UdpSocket&, util::ByteView, const std::string&, std::uint16_t) override {
    return true;
  }
  void didNotReceiveDatagram(platform::UdpSocket&, std::error_code) override {}
  void didNotSendDatagram(platform::UdpSocket&, std::error_code) override {}
};

}  // namespace zarn::relay
