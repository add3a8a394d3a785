// The marketing name of the device model, sent to the pages' init call and to the listing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/device.h"

namespace zarn::app {

// The name for a machine identifier of the phone family table ("iPad4,4" -> "iPad Mini"), by
// exact comparison; nullopt for an identifier the table does not hold.
std::optional<std::string_view> modelNameForMachine(std::string_view machine);

// The table's name for the machine identifier; "i386" and "x86_64" give the platform's own model
// text (on Linux the DMI product name); any other identifier comes back unchanged.
std::string platformString(const platform::DeviceInfo& device);

}  // namespace zarn::app
