// Small doubles for the server tests: a fresh data folder per test, a script sink that keeps the
// answers, and an injector that records every packet the server puts into the traffic.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge.h"
#include "server/injector.h"
#include "util/bytes.h"
#include "util/hex.h"

namespace zarn::server::testing {

// A data folder of its own under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<unsigned> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("zarn-server-" + std::string(info ? info->name() : "test") + "-" + std::to_string(::getpid()) +
             "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_ / "data");
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // The data folder; its parent holds nothing else, so a file that escaped it would show.
  std::filesystem::path data() const { return path_ / "data"; }
  std::filesystem::path outer() const { return path_; }

 private:
  std::filesystem::path path_;
};

class AnswerSink final : public platform::ScriptSink {
 public:
  struct Answer {
    std::int64_t id;
    std::optional<std::string> message;
  };
  void evaluateScript(std::string script) override { scripts.push_back(std::move(script)); }
  void answerCommand(std::int64_t id, std::optional<std::string> message) override {
    answers.push_back({id, std::move(message)});
  }
  std::vector<std::string> scripts;
  std::vector<Answer> answers;
};

class RecordingInjector final : public PacketInjector {
 public:
  // Hide and Unhide record the player made invisible or visible again, with no packet.
  enum class Path { SS, CS, Ack, Fake, Hide, Unhide };
  struct Sent {
    Path path;
    players::PlayerPtr player;
    util::Bytes data;
    std::string hex;  // the same bytes as upper-case hex digits, no spaces
    bool encap;
    bool encappedPacket;
  };
  void sendPacketToPlayerSS(const players::PlayerPtr& p, util::ByteView data, bool encap,
                            bool wrapped) override {
    record(Path::SS, p, data, encap, wrapped);
  }
  void sendPacketToPlayerCS(const players::PlayerPtr& p, util::ByteView data, bool encap,
                            bool wrapped) override {
    record(Path::CS, p, data, encap, wrapped);
  }
  // An acknowledgement records the datagram's number as three bytes, low first.
  void acknowledgeToPlayer(const players::PlayerPtr& p, std::uint32_t datagram) override {
    const std::uint8_t number[3] = {static_cast<std::uint8_t>(datagram),
                                    static_cast<std::uint8_t>(datagram >> 8),
                                    static_cast<std::uint8_t>(datagram >> 16)};
    record(Path::Ack, p, number, false, false);
  }
  void sendPacketAsFakePlayer(util::ByteView data, bool encap, bool wrapped) override {
    record(Path::Fake, nullptr, data, encap, wrapped);
  }
  void hidePlayer(const players::PlayerPtr& p) override { record(Path::Hide, p, {}, false, false); }
  void unHidePlayer(const players::PlayerPtr& p) override { record(Path::Unhide, p, {}, false, false); }
  std::vector<Sent> sent;

 private:
  void record(Path path, const players::PlayerPtr& p, util::ByteView data, bool encap, bool wrapped) {
    sent.push_back(
        {path, p, util::Bytes(data.begin(), data.end()), util::stringWithHexFromData(data), encap, wrapped});
  }
};

}  // namespace zarn::server::testing
