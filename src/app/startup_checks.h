// What the entry checks before it starts anything: settings of the wrong kind (named by key, so
// the user can find them) and whether a desktop session can show the page.
#pragma once

#include <string>
#include <vector>

#include "app/command_line.h"
#include "platform/settings.h"

namespace zarn::app {

// One text per setting of the settings file that cannot be used as it stands, naming the key and
// what is used instead ("\"gamePort\": 70000 is not a port (1-65535); 19132 is used").
std::vector<std::string> settingProblems(const platform::Settings& settings);

// The desktop's opener can only show a page where a desktop session runs.
bool desktopSessionPresent(const EnvLookup& env);

}  // namespace zarn::app
