/*
 * Turns a device's machine identifier into a readable name by scanning a constant table.
 * platformString asks modelNameForMachine first and falls back to the device's own text only on a
 * miss.
 */
#include "app/device_name.h"

#include <array>

namespace zarn::app {
namespace {

// Both views point at string literals, so entries own nothing and stay valid for the whole run.
struct ModelName {
  std::string_view machine;
  std::string_view name;
};

// Compared in this order; the first exact match wins.
constexpr std::array<ModelName, 44> kModelNames = {{
    {"iPhone1,1", "iPhone 1G"},   {"iPhone1,2", "iPhone 3G"},     {"iPhone2,1", "iPhone 3GS"},
    {"iPhone3,1", "iPhone 4"},    {"iPhone3,2", "iPhone 4"},      {"iPhone3,3", "iPhone 4"},
    {"iPhone4,1", "iPhone 4S"},   {"iPhone5,1", "iPhone 5"},      {"iPhone5,2", "iPhone 5"},
    {"iPhone5,3", "iPhone 5C"},   {"iPhone5,4", "iPhone 5C"},     {"iPhone6,1", "iPhone 5S"},
    {"iPhone6,2", "iPhone 5S"},   {"iPhone7,1", "iPhone 6 Plus"}, {"iPhone7,2", "iPhone 6"},
    {"iPod1,1", "iPod Touch 1G"}, {"iPod2,1", "iPod Touch 2G"},   {"iPod3,1", "iPod Touch 3G"},
    {"iPod4,1", "iPod Touch 4G"}, {"iPod5,1", "iPod Touch 5G"},   {"iPad1,1", "iPad"},
    {"iPad2,1", "iPad 2"},        {"iPad2,2", "iPad 2"},          {"iPad2,3", "iPad 2"},
    {"iPad2,4", "iPad 2"},        {"iPad2,5", "iPad Mini"},       {"iPad2,6", "iPad Mini"},
    {"iPad2,7", "iPad Mini"},     {"iPad4,4", "iPad Mini"},       {"iPad4,5", "iPad Mini"},
    {"iPad3,1", "iPad 3"},        {"iPad3,2", "iPad 3"},          {"iPad3,3", "iPad 3"},
    {"iPad3,4", "iPad 4"},        {"iPad3,5", "iPad 4"},          {"iPad3,6", "iPad 4"},
    {"iPad4,1", "iPad Air"},      {"iPad4,2", "iPad Air"},        {"iPad4,3", "iPad Air"},
    {"iPad5,3", "iPad Air 2"},    {"iPad5,4", "iPad Air 2"},      {"iPad4,7", "iPad Mini 3"},
    {"iPad4,8", "iPad Mini 3"},   {"iPad4,9", "iPad Mini 3"},
}};

}  // namespace

// The result views the table's literal, not the argument, so it may outlive the string passed in.
std::optional<std::string_view> modelNameForMachine(std::string_view machine) {
  // The array size must equal the number of rows: a larger one leaves blank entries at the end,
  // and an empty identifier would then match one instead of giving nullopt.
  for (const auto& m : kModelNames)
    if (m.machine == machine) return m.name;
  return std::nullopt;
}

std::string platformString(const platform::DeviceInfo& device) {
  const std::string machine = device.machine();
  if (auto name = modelNameForMachine(machine)) return std::string(*name);
  if (machine == "i386" || machine == "x86_64") return device.modelText();
  // An unlisted model stays identifiable: "iPad5,1" has no row, so it is returned as "iPad5,1".
  return machine;
}

}  // namespace zarn::app
