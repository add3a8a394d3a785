// A data folder of its own per test, plain settings and recording fakes for the config tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/documents.h"
#include "platform/fake/fake_http.h"
#include "platform/fake/manual_queue.h"
#include "platform/fake/recording_script_sink.h"
#include "platform/settings.h"

namespace zarn::config::testing {

inline std::filesystem::path freshDir() {
  static std::atomic<int> counter{0};
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("zarn-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + name);
  std::filesystem::remove_all(dir);
  return dir;
}

// A JSON text with `depth` levels of arrays between prefix and suffix: deeper than a stack can follow.
inline std::string deeplyNested(std::string_view prefix, std::size_t depth, std::string_view suffix) {
  return std::string(prefix) + std::string(depth, '[') + std::string(depth, ']') + std::string(suffix);
}

// An entry with what the fake player's login needs (one handshake step and the login's texts) and
// `version` as its version, as JSON text: the downloads and caches of these tests hold such entries.
inline std::string usableEntry(std::string_view version) {
  return R"({"handshake":[{"data":"01","waitfor":"1C"}],"other":{"pingFind":"MCPE","pingNotFind":"MCPE;;",)"
         R"("version":)" +
         nlohmann::json(std::string(version)).dump() + "}}";
}

class ConfigFixture : public ::testing::Test {
 protected:
  ~ConfigFixture() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir = freshDir();
  platform::Settings settings{nlohmann::json{{"storedDataKey", "k3y0f41lowercaselettersanddigits123456789"}}};
  // The key the objects under test are given (the settings file's, as Core would carry it over).
  const std::string key = settings.getString("storedDataKey");
  platform::Documents documents{dir};
  platform::fake::RecordingScriptSink script;
  platform::fake::ManualQueue queue;
  platform::fake::FakeHttpClient http;
};

}  // namespace zarn::config::testing
