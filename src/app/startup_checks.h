// What the entry checks before it starts anything: settings of the wrong kind and keys no part of
// zarn reads (named by key, so the user can find them) and whether a desktop session can show the page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "platform/settings.h"

namespace zarn::app {

// One text per setting of the settings file that cannot be used as it stands, naming the key and
// what is used instead ("\"gamePort\": 70000 is not a port (1-65535); 19132 is used").
// A count or size that is not a whole number above 0 names the value its subsystem uses instead
// ("\"maxPlayers\": -5 is not a whole number of 1 or more; 32 is used"); a key no part of zarn
// reads names the known key nearest to it, when one is close ("\"wifiAdress\" is not a setting
// zarn reads: it is ignored; did you mean wifiAddress?").
std::vector<std::string> settingProblems(const platform::Settings& settings);

// Every key of the settings file that some part of zarn reads.
std::vector<std::string_view> knownSettingKeys();

// The desktop's opener can only show a page where a desktop session runs.
bool desktopSessionPresent(const EnvLookup& env);

}  // namespace zarn::app
