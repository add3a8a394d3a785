// The README's table of settings and the keys zarn reads are the same set: a key added to the code
// without a line in the README, or a documented key that nothing reads (and that the start-up
// check would call unknown), fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/startup_checks.h"

namespace zarn::app {
namespace {

// The keys in backticks in the first column of the table under "## Settings".
std::set<std::string> documentedKeys(std::istream& readme) {
  std::set<std::string> keys;
  std::string line;
  bool inSection = false;
  while (std::getline(readme, line)) {
    if (line.starts_with("## ")) inSection = line == "## Settings";
    if (!inSection || !line.starts_with("| `")) continue;
    const std::string firstColumn = line.substr(1, line.find('|', 1) - 1);
    for (std::size_t open = firstColumn.find('`'); open != std::string::npos;) {
      const std::size_t close = firstColumn.find('`', open + 1);
      if (close == std::string::npos) break;
      keys.insert(firstColumn.substr(open + 1, close - open - 1));
      open = firstColumn.find('`', close + 1);
    }
  }
  return keys;
}

TEST(SettingsDocs, TheReadmeNamesEveryKeyZarnReadsAndNoOther) {
  std::ifstream readme(ZARN_README);
  ASSERT_TRUE(readme) << ZARN_README;
  const std::set<std::string> documented = documentedKeys(readme);
  std::set<std::string> known;
  for (std::string_view k : knownSettingKeys()) known.emplace(k);
  for (const std::string& k : known) EXPECT_TRUE(documented.contains(k)) << k << " is not in the README";
  for (const std::string& k : documented) EXPECT_TRUE(known.contains(k)) << k << " is documented but not read";
}

}  // namespace
}  // namespace zarn::app
