// Device services on Linux: the machine and model from the kernel and DMI, the host name as the
// device's name, a vendor identifier kept in the data folder, and the desktop's URL opener.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/documents.h"
#include "platform/main_queue.h"

namespace zarn::platform::linux_impl {

struct LinuxDeviceOptions {
  std::filesystem::path productNamePath = "/sys/class/dmi/id/product_name";
};

class LinuxDeviceInfo final : public DeviceInfo {
 public:
  explicit LinuxDeviceInfo(const Documents& documents, LinuxDeviceOptions options = {});

  std::string machine() const override;     // uname's machine ("x86_64", "aarch64", ...)
  std::string modelText() const override;   // the DMI product name, trimmed; "Linux" without one
  std::string deviceName() const override;  // the host name
  // An upper-case random (version 4) UUID, made on first use and kept in the data folder's
  // "vendor-id" file; a file that does not hold a UUID is replaced.
  std::string vendorId() const override;

 private:
  const Documents& documents_;
  LinuxDeviceOptions options_;
  mutable std::once_flag vendorOnce_;
  mutable std::string vendorId_;
};

// Opens URLs with the desktop's opener, started directly with an argument vector (never through a
// shell). Its standard output and error go to /dev/null, so nothing it or the browser prints lands
// on our console, and it inherits no other descriptor of ours (the browser it starts may outlive us).
// Children are reaped from a timer on the main queue while any are running.
class DesktopUrlOpener final : public UrlOpener {
 public:
  explicit DesktopUrlOpener(MainQueue& queue, std::string program = "xdg-open");
  ~DesktopUrlOpener() override;

  // False when the opener cannot be started, or for a text that it would read as an option.
  bool open(const std::string& url) override;
  std::size_t runningChildren() const { return children_.size(); }

 private:
  void reap();

  MainQueue& queue_;
  std::string program_;
  std::vector<pid_t> children_;
  TimerHandle reaper_;
};

}  // namespace zarn::platform::linux_impl
