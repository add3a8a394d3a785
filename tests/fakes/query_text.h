// Reading query and form texts in the fakes: "k=v&k2=v2", percent escapes decoded ('+' stays a
// plus unless asked), pairs in order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::test {

std::string percentDecode(std::string_view s, bool plusIsSpace = false);
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query, bool plusIsSpace = false);
// The first value of `key`, or empty.
std::string queryValue(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key);

}  // namespace zarn::test
