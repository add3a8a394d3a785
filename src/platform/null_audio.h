// An audio player that plays nothing: the keep-alive player of a machine without sound, and the
// player tests look at. It remembers what it was asked so the settings can be checked.
#pragma once

#include <filesystem>
#include <system_error>

#include "platform/device.h"

namespace zarn::platform {

class NullAudioPlayer final : public AudioPlayer {
 public:
  // Fails, as a real player would, when the file is not there to read.
  bool load(const std::filesystem::path& file) override {
    std::error_code ec;
    loaded_ = std::filesystem::is_regular_file(file, ec);
    file_ = file;
    return loaded_;
  }
  void setLoops(int loops) override { loops_ = loops; }
  // Plays only what was loaded.
  void play() override { playing_ = loaded_; }
  void stop() override { playing_ = false; }
  void setVolume(float volume) override { volume_ = volume; }

  const std::filesystem::path& file() const { return file_; }
  bool loaded() const { return loaded_; }
  int loops() const { return loops_; }
  bool playing() const { return playing_; }
  float volume() const { return volume_; }

 private:
  std::filesystem::path file_;
  bool loaded_ = false;
  int loops_ = 0;
  bool playing_ = false;
  float volume_ = 1.0f;
};

}  // namespace zarn::platform
