#include "platform/json_text.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace zarn::platform {
namespace {

// Takes every event and keeps only the first fault: where the parser stopped and why. Nothing is
// built, so no depth or size of the text costs more than the parser's own stack.
class FaultFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::json::exception& ex) override {
    // 406: a number that overflows a double. The position is just past its last character.
    const bool number = ex.id == 406;
    at = number ? position - std::min(position, lastToken.size()) : (position > 0 ? position - 1 : 0);
    kind = number ? JsonFault::Kind::numberTooLarge : JsonFault::Kind::syntax;
    failed = true;
    return false;
  }

  bool failed = false;
  JsonFault::Kind kind = JsonFault::Kind::syntax;
  std::size_t at = 0;  // byte offset of the fault
};

bool numberCharacter(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A number token that reads as an infinity: the parser would refuse it (it makes a double of every
// integer that does not fit 64 bits). Only digits, signs, dots and exponents reach here, so
// strtod cannot read "inf", "nan" or a hexadecimal float.
bool tooLargeNumber(std::string_view token) {
  const std::string copy(token);
  char* end = nullptr;
  const double d = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size() && std::isinf(d);
}

}  // namespace

bool jsonDepthWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

nlohmann::json parseJsonText(std::string_view text) {
  if (!jsonDepthWithin(text, kMaxJsonDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

nlohmann::ordered_json parseOrderedJsonText(std::string_view text) {
  if (!jsonDepthWithin(text, kMaxJsonDepth))
    return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::optional<JsonFault> jsonFault(std::string_view text) {
  if (!jsonDepthWithin(text, kMaxJsonDepth)) return JsonFault{JsonFault::Kind::tooDeep, 0, 0};
  FaultFinder finder;
  nlohmann::json::sax_parse(text, &finder);
  if (!finder.failed) return std::nullopt;
  JsonFault fault{finder.kind, 1, 1};
  for (std::size_t i = 0; i < finder.at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++fault.line;
      fault.column = 1;
    } else {
      ++fault.column;
    }
  }
  return fault;
}

nlohmann::json parseJsonTextNullingHugeNumbers(std::string_view text, std::size_t& tooLarge) {
  tooLarge = 0;
  std::string rewritten;  // made only once a number is replaced
  std::size_t copiedTo = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i + 1;
    while (end < text.size() && numberCharacter(text[end])) ++end;
    if (tooLargeNumber(text.substr(i, end - i))) {
      rewritten.append(text.substr(copiedTo, i - copiedTo));
      rewritten += "null";
      copiedTo = end;
      ++tooLarge;
    }
    i = end - 1;
  }
  if (tooLarge == 0) return parseJsonText(text);
  rewritten.append(text.substr(copiedTo));
  return parseJsonText(rewritten);
}

}  // namespace zarn::platform
