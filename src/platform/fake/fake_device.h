// Device services for tests: fixed device values and a URL opener that only records.
#pragma once

#include <string>
#include <vector>

#include "platform/device.h"

namespace zarn::platform::fake {

struct FakeDeviceInfo final : DeviceInfo {
  std::string machineValue = "x86_64";
  std::string modelValue = "Test Model";
  std::string nameValue = "test-host";
  std::string vendorValue = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

  std::string machine() const override { return machineValue; }
  std::string modelText() const override { return modelValue; }
  std::string deviceName() const override { return nameValue; }
  std::string vendorId() const override { return vendorValue; }
};

struct FakeUrlOpener final : UrlOpener {
  std::vector<std::string> opened;  // every URL asked for, in order
  bool result = true;               // what open() answers

  bool open(const std::string& url) override {
    opened.push_back(url);
    return result;
  }
};

}  // namespace zarn::platform::fake
