// Configuration answers built to cost whoever reads them: the web service's answer or the cache
// of a zarn that took it. Each is valid JSON that a login could use but for its size.
#pragma once

#include <cstddef>
#include <string>

namespace zarn::test {

// A usable "other" object for an entry.
inline std::string bombOther() {
  return R"({"pingFind":"MCPE","pingNotFind":"MCPE;;","version":"[Zarn v9]"})";
}

// One entry "a" with `steps` steps, named `times` times in "protocols". Checked name by name and
// step by step, it costs times x steps.
inline std::string namedOverAndOver(std::size_t times, std::size_t steps) {
  std::string text = R"({"protocols":[)";
  for (std::size_t i = 0; i < times; ++i) text += i == 0 ? R"("a")" : R"(,"a")";
  text += R"(],"a":{"handshake":[)";
  for (std::size_t i = 0; i < steps; ++i)
    text += i == 0 ? R"({"data":"01","waitfor":"1C"})" : R"(,{"data":"01","waitfor":"1C"})";
  return text + R"(],"other":)" + bombOther() + "}}";
}

// One entry named once whose steps fill at least `bytes` of text.
inline std::string stepsFilling(std::size_t bytes) {
  std::string text =
      R"({"protocols":["a"],"a":{"other":)" + bombOther() + R"(,"handshake":[{"data":"01","waitfor":"1C"})";
  while (text.size() < bytes) text += R"(,{"data":"01","waitfor":"1C"})";
  return text + "]}}";
}

// A usable configuration but for `depth` levels of arrays inside its entry's "other" object.
inline std::string nestedConfiguration(std::size_t depth) {
  return R"({"protocols":["a"],"a":{"handshake":[{"data":"01","waitfor":"1C"}],"other":{"deep":)" +
         std::string(depth, '[') + std::string(depth, ']') +
         R"(,"pingFind":"MCPE","pingNotFind":"MCPE;;","version":"[Zarn v9]"}}})";
}

}  // namespace zarn::test
