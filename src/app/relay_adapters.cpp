#include "app/relay_adapters.h"

#include "app/core.h"
#include "app/device_name.h"

namespace zarn::app {

relay::ListingInputs CoreHostFacts::listingInputs() const {
  relay::ListingInputs in;
  in.configuration = hosting_.currentHostingConfig();
  in.worldGameMode = events_.values().worldGameMode;
  for (const auto& [key, entry] : banList_.entries().entries()) in.banEntries.push_back(entry);
  in.playerJoinLimit = events_.values().owner.playerJoinLimit;
  in.peVersion = protocol_.peVersion().value_or("");
  in.appVersion = std::string(Core::appVersion());
  in.model = platformString(device_);
  return in;
}

}  // namespace zarn::app
