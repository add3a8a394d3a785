// Device and system services that stand in for the phone's: the machine identifier and model
// text, the user-given device name, a vendor identifier, opening URLs with the desktop, and the
// audio player that keeps the process alive in the background.
#pragma once

#include <filesystem>
#include <string>

namespace zarn::platform {

class DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;
  virtual std::string machine() const = 0;     // "hw.machine": uname's machine on Linux
  virtual std::string modelText() const = 0;   // the platform's own model text
  virtual std::string deviceName() const = 0;  // the user-given name: the host name
  virtual std::string vendorId() const = 0;    // a UUID made once and kept
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the URL to the desktop; true when the opener was started.
  virtual bool open(const std::string& url) = 0;
};

// A looping, silent audio player (the keep-alive) or a one-shot player (spoken notices).
class AudioPlayer {
 public:
  virtual ~AudioPlayer() = default;
  virtual bool load(const std::filesystem::path& file) = 0;
  virtual void setLoops(int loops) = 0;  // -1: without end
  virtual void play() = 0;
  virtual void stop() = 0;
  virtual void setVolume(float volume) = 0;
};

}  // namespace zarn::platform
