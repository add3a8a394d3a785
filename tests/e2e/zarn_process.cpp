/*
 * Starts the real executable as a child process in a temporary folder, reads what it prints
 * through pipes, and talks to it over HTTP and WebSocket on loopback. Both constructors write the
 * settings file, call spawn() and then take the port and token from the first printed line, and a
 * BridgeClient needs these two to connect. The pid is the shared state: once it is -1 the process
 * counts as gone, and the measuring methods give nothing. Waits on the child poll against a
 * steady-clock deadline, and the client drives its asynchronous operations on the calling thread.
 */
#include "zarn_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace zarn::e2e {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// mkdtemp replaces the six X characters in place, so it needs a writable string, which then holds
// the real name. An empty path means failure; the constructors then return before anything is
// started.
fs::path makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "zarn-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

// Starts the executable with stdout (and stderr when asked) on pipes; the pid or -1.
pid_t spawn(const std::vector<std::string>& args, int* stdoutFd, int* stderrFd,
            const std::vector<std::string>& extraEnv = {}, const fs::path& executable = ZARN_EXECUTABLE,
            const fs::path& workingDir = {}, std::optional<unsigned> user = std::nullopt) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children: one that inherited a write end would
  // hold back end of file here. The dup2 copies at 1 and 2 do not carry the flag, so zarn keeps
  // them.
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  if (stderrFd && ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (stderrFd) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Nothing of the test process from 3 up reaches the child: a socket the test or a fake peer
  // opened without close-on-exec would otherwise stay bound while zarn runs.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());

  std::vector<std::string> argvText;
  // setpriv changes the ids and then execs zarn in its own place, so the pid returned is zarn's
  // and signals reach it directly.
  if (user) {
    const std::string id = std::to_string(*user);
    argvText = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  argvText.push_back(executable.string());
  argvText.insert(argvText.end(), args.begin(), args.end());
  // The pointers refer into argvText, so it must be complete by now: a later push_back could move
  // its strings.
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The extra entries come before the inherited ones, so a lookup that takes the first match finds
  // the test's value when a name occurs twice.
  std::vector<std::string> envText = extraEnv;
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and after a failure pid has no
  // dependable value, hence the reset to -1.
  if (posix_spawn(&pid, argvText[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  // The parent's write ends are closed next, whether or not the spawn worked. While one stayed
  // open here, a read would not see end of file after the child ended.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  *stdoutFd = out[0];
  if (stderrFd) {
    ::close(err[1]);
    *stderrFd = err[0];
  }
  return pid;
}

// Reads one line from fd within the deadline; nothing on time-out or end of file.
std::optional<std::string> readLine(int fd, SteadyClock::time_point deadline) {
  // Reading one byte at a time takes nothing beyond the newline, so the next call on the same
  // descriptor starts exactly at the following line and no buffer has to be kept between calls.
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A time-out and an interrupted poll both go back to the top, where the deadline alone
    // decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const auto n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Waits for the child within the limit; its exit status (128+signal when killed by one), or
// nothing when it is still running.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (true) {
    int status = 0;
    // The child is asked about before the deadline is checked, so even a limit of zero looks once.
    // A successful call also reaps the child, after which its pid must not be used again.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A child ended by SIGKILL (9) gives 128 + 9 = 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (SteadyClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

ZarnProcess::ZarnProcess(nlohmann::json settings, const Launch& launch) {
  dir_ = makeTempDir();
  if (dir_.empty()) return;
  settings["openBrowser"] = launch.openBrowser;
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // process starts.
  std::ofstream(settingsFile()) << (launch.settingsText.empty() ? settings.dump(2) : launch.settingsText);
  if (!launch.dataFiles.empty()) fs::create_directories(dir_ / "data");
  for (const auto& [name, content] : launch.dataFiles)
    std::ofstream(dir_ / "data" / name, std::ios::binary) << content;
  // This follows the writing so that the new files are included. The iterator does not yield dir_
  // itself, which mkdtemp made accessible to its owner only, so it is handed over separately.
  if (launch.user) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ec))
      (void)!::chown(entry.path().c_str(), *launch.user, *launch.user);
    (void)!::chown(dir_.c_str(), *launch.user, *launch.user);
  }
  const fs::path dataDir = launch.dataDir.empty() ? dir_ / "data" : launch.dataDir;
  std::vector<std::string> args{
      "--settings", settingsFile().string(), "--data-dir", dataDir.string(), "--ui-port", "0"};
  if (!launch.settingsText.empty()) args.emplace_back("--no-browser");
  // Without captureConsole the child's standard error stays the test's own and stderrFd_ stays -1,
  // which makes waitForConsole() return nothing.
  pid_ = spawn(args, &stdoutFd_, launch.captureConsole ? &stderrFd_ : nullptr, launch.extraEnv,
               launch.executable.empty() ? fs::path(ZARN_EXECUTABLE) : launch.executable, launch.workingDir,
               launch.user);
  if (pid_ < 0) return;
  readStartLine();
}

ZarnProcess::ZarnProcess(nlohmann::json settings, std::vector<std::string> extraArgs,
                         const std::map<std::string, std::string>& dataFiles,
                         const std::vector<std::string>& extraEnv) {
  dir_ = makeTempDir();
  if (dir_.empty()) return;
  settings["openBrowser"] = false;
  std::ofstream(settingsFile()) << settings.dump(2);
  fs::create_directories(dir_ / "data");
  for (const auto& [name, content] : dataFiles)
    std::ofstream(dir_ / "data" / name, std::ios::binary) << content;

  std::vector<std::string> args{
      "--settings", settingsFile().string(), "--data-dir", (dir_ / "data").string(), "--ui-port", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = spawn(args, &stdoutFd_, nullptr, extraEnv);
  if (pid_ < 0) return;
  readStartLine();
}

void ZarnProcess::readStartLine() {
  auto line = readLine(stdoutFd_, SteadyClock::now() + std::chrono::seconds(20));
  if (!line) return;
  firstLine_ = *line;
  // A missing second line costs up to five seconds and leaves an empty string; it does not make
  // the start fail.
  secondLine_ = readLine(stdoutFd_, SteadyClock::now() + std::chrono::seconds(5)).value_or("");
  static const std::regex kStart(R"(^Open http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_\-]+)$)");
  std::smatch m;
  // port_ stays 0, and started() false, unless the whole line matches. firstLine_ is kept either
  // way, so a test can show what came instead.
  if (std::regex_match(firstLine_, m, kStart)) {
    port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    token_ = m[2].str();
  }
}

ZarnProcess::~ZarnProcess() {
  // The process is stopped first, so that it no longer uses the folder when that is removed.
  stop();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (stderrFd_ >= 0) ::close(stderrFd_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::optional<std::string> ZarnProcess::waitForConsole(std::string_view part,
                                                       std::chrono::milliseconds limit) {
  if (stderrFd_ < 0) return std::nullopt;
  const auto deadline = SteadyClock::now() + limit;
  // Lines are consumed as they are read, and console_ is not searched again: waits must follow the
  // order in which the lines are printed. One deadline covers all the lines read in a call.
  while (auto line = readLine(stderrFd_, deadline)) {
    console_ += *line + "\n";
    if (line->find(part) != std::string::npos) return line;
  }
  return std::nullopt;
}

nlohmann::json ZarnProcess::settingsNow() const {
  std::ifstream in(settingsFile());
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions gives a discarded value when the file is missing or is not valid
  // JSON.
  return nlohmann::json::parse(text.str(), nullptr, false);
}

bool ZarnProcess::limitDescriptors(std::uint64_t limit) {
  if (pid_ < 0) return false;
  rlimit value{};
  value.rlim_cur = value.rlim_max = static_cast<rlim_t>(limit);
  return ::prlimit(pid_, RLIMIT_NOFILE, &value, nullptr) == 0;
}

namespace {
// A "Name:   123 kB" line of /proc/<pid>/status, in bytes.
std::optional<std::uint64_t> statusKilobytes(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow directly, so a name that only begins a longer one does not match. For
    // "VmRSS:    5120 kB", stoull skips the spaces, stops after the digits and gives 5120 * 1024 =
    // 5242880.
    if (line.rfind(name, 0) == 0 && line.size() > name.size() && line[name.size()] == ':')
      return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::uint64_t> ZarnProcess::residentBytes() const {
  if (pid_ < 0) return std::nullopt;
  return statusKilobytes(pid_, "VmRSS");
}

std::optional<std::uint64_t> ZarnProcess::peakResidentBytes() const {
  if (pid_ < 0) return std::nullopt;
  return statusKilobytes(pid_, "VmHWM");
}

std::optional<double> ZarnProcess::cpuSeconds() const {
  if (pid_ < 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // After the command's name (in parentheses, which may hold spaces): state, then fields 4 on;
  // utime and stime are fields 14 and 15, in clock ticks.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping the parenthesis and the space makes the state the first word read, so the count
  // starts at 3. In "42 (a b) S 1", that word is "S".
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  if (!fields) return std::nullopt;
  // With 100 ticks a second, a utime of 150 and a stime of 50 give 2.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<std::size_t> ZarnProcess::openDescriptors() const {
  if (pid_ < 0) return std::nullopt;
  std::error_code ec;
  std::size_t n = 0;
  // The error-code forms keep a process that vanishes during the walk from throwing; the result is
  // then nothing instead of a partial count.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  if (ec) return std::nullopt;
  return n;
}

bool ZarnProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  // Finding the process ended also reaps it. pid_ is cleared so that no later signal can hit a
  // reused number, and a later stop() then returns -1, not the exit status.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int ZarnProcess::stop() {
  if (pid_ < 0) return -1;
  // Clearing pid_ first makes a second call, such as the destructor's after a test's own, do
  // nothing. The pipes stay open, so waitForConsole() can still read what was printed before the
  // end.
  const pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGTERM);
  if (auto status = waitFor(pid, std::chrono::seconds(10))) return *status;
  ::kill(pid, SIGKILL);
  waitFor(pid, std::chrono::seconds(10));
  return -1;
}

ExitResult runToExit(const std::vector<std::string>& args, std::chrono::seconds limit) {
  ExitResult result;
  int out = -1;
  int err = -1;
  const pid_t pid = spawn(args, &out, &err);
  if (pid < 0) return result;
  const auto deadline = SteadyClock::now() + limit;
  // Drain stderr until it closes (the process ended) or the deadline passes.
  while (SteadyClock::now() < deadline) {
    // Short waits let the loop check the deadline again while the process prints nothing.
    pollfd p{err, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const auto n = ::read(err, buf, sizeof buf);
    if (n <= 0) break;
    result.stderrText.append(buf, static_cast<std::size_t>(n));
  }
  // Past the deadline the difference would be negative, so it is raised to zero; waitFor() still
  // looks once and catches a process that has just ended.
  if (auto status = waitFor(pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::max(deadline - SteadyClock::now(), SteadyClock::duration{}))))
    result.status = *status;
  else {
    ::kill(pid, SIGKILL);
    waitFor(pid, std::chrono::seconds(10));
  }
  ::fcntl(out, F_SETFL, O_NONBLOCK);
  // Standard output was made non-blocking above, so this loop ends when the pipe is empty even if
  // some descendant still holds its write end.
  char buf[512];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;)
    result.stdoutText.append(buf, static_cast<std::size_t>(n));
  ::close(out);
  ::close(err);
  return result;
}

struct BridgeClient::Impl {
  asio::io_context io;
  // The stream refers to io, so io must be declared before it and thus be destroyed after it.
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;

  // Runs the io_context until `done` or the limit; false on time-out.
  bool runUntil(const bool& done, std::chrono::milliseconds limit) {
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this restart. The handlers run inside run_for on this thread, so the plain `done` flag needs
    // no lock.
    io.restart();
    const auto deadline = SteadyClock::now() + limit;
    while (!done && SteadyClock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
    return done;
  }
};

BridgeClient::BridgeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BridgeClient::~BridgeClient() {
  if (!impl_) return;
  beast::error_code ec;
  // The socket is closed without a WebSocket closing handshake, so destruction does not wait for
  // the other side.
  impl_->ws.next_layer().socket().close(ec);
}

std::unique_ptr<BridgeClient> BridgeClient::connect(std::uint16_t port, const std::string& token,
                                                    const std::string& origin, int* refusedStatus) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->ws.next_layer().socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  // The origin is captured by value because the stream keeps the decorator. An empty origin sends
  // no such header.
  impl->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
  websocket::response_type response;
  bool done = false;
  impl->ws.next_layer().expires_after(std::chrono::seconds(10));
  impl->ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), "/bridge?token=" + token,
                           [&](beast::error_code e) {
                             ec = e;
                             done = true;
                           });
  // A refused upgrade sets ec, while `response` holds the server's answer with its status. A
  // failed TCP connection returned earlier and left *refusedStatus untouched.
  if (!impl->runUntil(done, std::chrono::seconds(10)) || ec) {
    if (refusedStatus) *refusedStatus = static_cast<int>(response.result_int());
    return nullptr;
  }
  // The ten seconds were meant for the handshake; left in place, they would also cut off a later
  // receive() still waiting when they ran out.
  impl->ws.next_layer().expires_never();
  return std::unique_ptr<BridgeClient>(new BridgeClient(std::move(impl)));
}

bool BridgeClient::send(const nlohmann::json& message) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(message.dump()), ec);
  return !ec;
}

std::optional<nlohmann::json> BridgeClient::receive(std::chrono::milliseconds limit) {
  bool done = false;
  beast::error_code ec;
  // The buffer still holds the previous message, and async_read appends to it.
  impl_->buffer.clear();
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!impl_->runUntil(done, limit)) {
    // Abandon the read: close the socket and let the handler finish.
    beast::error_code ignored;
    // The handler refers to local variables, so it has to finish before this returns. Closing the
    // socket makes it do so, which means that a time-out ends the connection for good.
    impl_->ws.next_layer().socket().close(ignored);
    impl_->runUntil(done, std::chrono::seconds(2));
    return std::nullopt;
  }
  if (ec) return std::nullopt;
  auto parsed = nlohmann::json::parse(beast::buffers_to_string(impl_->buffer.data()), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<std::vector<nlohmann::json>> BridgeClient::receiveUntilAnswer(std::int64_t id,
                                                                            std::chrono::milliseconds limit) {
  std::vector<nlohmann::json> messages;
  const auto deadline = SteadyClock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = receive(left);
    if (!message) return std::nullopt;
    messages.push_back(*message);
    const auto it = message->find("id");
    // The type is checked first because get would throw on an id that is a string. A message that
    // is no object is passed over too, since find gives end() for it.
    if (it != message->end() && it->is_number_integer() && it->get<std::int64_t>() == id) return messages;
  }
}

int httpGetStatus(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  bool done = false;
  stream.expires_after(std::chrono::seconds(10));
  // The read is started from the write's handler, so the two run in order. A failed write sets
  // `done` itself because no read follows.
  http::async_write(stream, request, [&](beast::error_code e, std::size_t) {
    if (e) {
      ec = e;
      done = true;
      return;
    }
    http::async_read(stream, buffer, response, [&](beast::error_code e2, std::size_t) {
      ec = e2;
      done = true;
    });
  });
  // This returns as soon as no work is left, so a quick answer does not wait out the ten seconds.
  io.run_for(std::chrono::seconds(10));
  if (!done || ec) return 0;
  return static_cast<int>(response.result_int());
}

}  // namespace zarn::e2e
