// The real zarn executable for end-to-end tests: a temporary settings file and data folder, the
// start URL read from the first line of its standard output, and a WebSocket client for /bridge.
// The process is ended by its pid (SIGTERM, then SIGKILL if it does not stop) when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::e2e {

class ZarnProcess {
 public:
  // Writes `settings` (openBrowser is forced off) and `dataFiles` (name -> content, into the data
  // folder) and starts zarn with --settings, --data-dir and --ui-port 0. started() tells whether
  // the first line came. `extraEnv` ("NAME=value") is added to the test's environment for it.
  explicit ZarnProcess(nlohmann::json settings, std::vector<std::string> extraArgs = {},
                       const std::map<std::string, std::string>& dataFiles = {},
                       const std::vector<std::string>& extraEnv = {});
  // How the process is started beyond its settings: its console read by the test, another
  // executable (an installed one), another working folder.
  struct Launch {
    bool captureConsole = false;
    std::filesystem::path executable;   // empty: the build's zarn
    std::filesystem::path workingDir;   // empty: the test's own
    std::vector<std::string> extraEnv;  // "NAME=value", added to the test's environment
    // Written as the settings file in place of `settings` when not empty (a text no JSON value
    // writes out); --no-browser then stands in for the openBrowser setting.
    std::string settingsText;
    // Name -> content, written into the data folder before the start.
    std::map<std::string, std::string> dataFiles;
    // Runs zarn as this user (and group of the same number) where the test runs as root; its
    // folder becomes that user's.
    std::optional<unsigned> user;
    // The openBrowser setting (where a desktop session is in extraEnv, zarn starts the opener).
    bool openBrowser = false;
    // Given as --data-dir in place of the process's own folder, when not empty.
    std::filesystem::path dataDir;
  };
  ZarnProcess(nlohmann::json settings, const Launch& launch);
  ~ZarnProcess();
  ZarnProcess(const ZarnProcess&) = delete;
  ZarnProcess& operator=(const ZarnProcess&) = delete;

  bool started() const { return port_ != 0; }
  pid_t pid() const { return pid_; }
  const std::string& firstLine() const { return firstLine_; }
  const std::string& secondLine() const { return secondLine_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path settingsFile() const { return dir_ / "settings.json"; }
  // The settings file as the process left it (values it generated included).
  nlohmann::json settingsNow() const;

  // Reads the console (standard error, when captured) until a line holds `part`; that line, or
  // nothing when none came in time. Every line read stays in console().
  std::optional<std::string> waitForConsole(std::string_view part,
                                            std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::string& console() const { return console_; }

  bool running();
  // Sets the running process's soft and hard descriptor limit (prlimit); false when it failed.
  bool limitDescriptors(std::uint64_t limit);
  // From /proc: its resident memory now and at its peak, and its open descriptors; none when
  // the process is gone.
  std::optional<std::uint64_t> residentBytes() const;
  std::optional<std::uint64_t> peakResidentBytes() const;
  std::optional<std::size_t> openDescriptors() const;
  // From /proc: the processor time it has used so far (user and system), in seconds.
  std::optional<double> cpuSeconds() const;
  // SIGTERM, then waits; the exit status, or -1 when it had to be killed.
  int stop();

 private:
  void readStartLine();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string console_;
  std::string firstLine_;
  std::string secondLine_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Runs zarn with these arguments until it exits (at most `limit`); its exit status and stderr.
struct ExitResult {
  int status = -1;
  std::string stderrText;
  std::string stdoutText;  // what was left in the pipe once it ended
};
ExitResult runToExit(const std::vector<std::string>& args,
                     std::chrono::seconds limit = std::chrono::seconds(20));

// A WebSocket client of the bridge, on its own io_context. Every wait is bounded.
class BridgeClient {
 public:
  struct Result;
  // Connects to ws://127.0.0.1:<port>/bridge?token=<token> with the Origin header given; on a
  // refused upgrade, nullptr and the HTTP status in *refusedStatus.
  static std::unique_ptr<BridgeClient> connect(std::uint16_t port, const std::string& token,
                                               const std::string& origin, int* refusedStatus = nullptr);
  ~BridgeClient();

  bool send(const nlohmann::json& message);
  // The next message, or nothing when none came in time or the connection closed.
  std::optional<nlohmann::json> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Messages until the answer for callback id `id` (included), or nothing on time-out.
  std::optional<std::vector<nlohmann::json>> receiveUntilAnswer(
      std::int64_t id, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Impl;
  explicit BridgeClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A raw HTTP GET of `target` (sent exactly as given) to 127.0.0.1:<port>; the status, 0 on failure.
int httpGetStatus(std::uint16_t port, const std::string& target);

}  // namespace zarn::e2e
