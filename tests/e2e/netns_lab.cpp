/*
 * Builds the lab in the constructor, step by step: temporary folder, namespaces, veth link, then a
 * bus and an avahi-daemon for one host after the other. A step that fails leaves a text in error_
 * and ends the build, and the destructor takes down what pids_, namespaces_ and dir_ recorded up
 * to then. The ip commands are spawned and waited for, while the daemons are forked into a
 * namespace and keep running. Readiness is found by polling: the bus by its socket, avahi-daemon
 * by its log.
 */
#include "netns_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zarn::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::optional<std::string> findProgram(const std::string& name) {
  std::string dirs = "/usr/sbin:/sbin:/usr/bin:/bin";
  // PATH goes in front, so its programs win; the system folders still count when PATH leaves out
  // the sbin ones.
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// A file that cannot be opened gives an empty string, so a log can be polled before it exists.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Polls until pred holds or the limit passes.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    // The limit is checked after pred, so pred runs at least once, and once more after the last
    // sleep.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

fs::path netnsPath(const std::string& name) {
  return fs::path("/run/netns") / name;
}

// Ends a child: SIGTERM, then SIGKILL when it has not gone within a few seconds.
void endProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (true) {
    // 0 means the child still runs. Its pid (now reaped) or -1 (no such child) both end the wait.
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";

const char* kAvahiConfig = R"([server]
host-name=@HOST@
use-ipv4=yes
use-ipv6=no
allow-interfaces=@LINK@
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
)";

std::string filled(std::string text, const std::string& key, const std::string& value) {
  // The search resumes behind the inserted value, so a value containing the key cannot loop. With
  // "x@HOST@y" and an 8-character value, the match is at 1 and the search goes on at 9, the "y".
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

}  // namespace

std::optional<std::string> NetnsLab::unavailable() {
  // Passing these checks does not prove that namespaces can be made; the constructor finds that
  // out and sets refused_.
  if (::geteuid() != 0) return "network namespaces need root";
  for (const char* program : {"ip", "dbus-daemon", "avahi-daemon"})
    if (!findProgram(program)) return std::string(program) + " is not installed";
  return std::nullopt;
}

NetnsLab::NetnsLab() {
  std::string pattern = (fs::temp_directory_path() / "zarn-netns-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    error_ = "no temporary folder";
    return;
  }
  dir_ = pattern;
  const std::string id = std::to_string(::getpid());
  // The pid keeps labs of concurrent processes apart and the names short, since Linux allows an
  // interface name 15 characters: pid 12345 gives zva12345.
  const std::string linkA = "zva" + id, linkB = "zvb" + id;
  // The last letter of the namespace name matters: startDaemons derives file and link names from
  // it. The bus address stays empty until then.
  hosts_[0] = {"zarn-" + id + "-a", "10.213.0.1", {}, dir_ / "avahi-a.log"};
  hosts_[1] = {"zarn-" + id + "-b", "10.213.0.2", {}, dir_ / "avahi-b.log"};
  for (const Host& h : hosts_) {
    if (!run({"netns", "add", h.netns})) {
      refused_ = true;
      error_ = "ip netns add " + h.netns + " failed";
      return;
    }
    // Recorded after success, so the destructor never deletes a namespace this lab did not make.
    namespaces_.push_back(h.netns);
  }
  const Host& a = hosts_[0];
  const Host& b = hosts_[1];
  const bool linked =
      run({"link", "add", linkA, "netns", a.netns, "type", "veth", "peer", "name", linkB, "netns",
           b.netns}) &&
      run({"-n", a.netns, "addr", "add", a.address + "/24", "dev", linkA}) &&
      run({"-n", b.netns, "addr", "add", b.address + "/24", "dev", linkB}) &&
      run({"-n", a.netns, "link", "set", "lo", "up"}) && run({"-n", b.netns, "link", "set", "lo", "up"}) &&
      run({"-n", a.netns, "link", "set", linkA, "up"}) && run({"-n", b.netns, "link", "set", linkB, "up"});
  if (!linked) {
    refused_ = true;
    error_ = "the veth link could not be made";
    return;
  }
  if (!startDaemons(hosts_[0], "zarn-a-" + id)) return;
  // The result needs no check here, because a failure is already in error_. refused_ stays false
  // for daemon failures.
  startDaemons(hosts_[1], "zarn-b-" + id);
}

NetnsLab::~NetnsLab() {
  // Newest first, so an avahi-daemon ends before its bus. Processes go before the namespaces,
  // which would live on while a process is inside, and the folder goes last because run() still
  // logs there.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) endProcess(*it);
  for (const std::string& name : namespaces_) run({"netns", "del", name});
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool NetnsLab::run(const std::vector<std::string>& ipArgs) {
  static const std::string ip = findProgram("ip").value_or("ip");
  std::vector<std::string> text{ip};
  text.insert(text.end(), ipArgs.begin(), ipArgs.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of text, which must not grow from here on.
  for (auto& t : text) argv.push_back(t.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (dir_ / "ip.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Keeps the test's other open descriptors out of ip; this comes after output and errors are tied
  // to the log.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, ip.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t NetnsLab::spawnIn(const Host& host, const std::vector<std::string>& args, const fs::path& log,
                        bool privateRun) {
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& t : text) argv.push_back(t.data());
  argv.push_back(nullptr);
  // The daemon gets just these two variables, so host.busAddress must be set before the call.
  std::string busVariable = "DBUS_SYSTEM_BUS_ADDRESS=" + host.busAddress;
  std::string pathVariable = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {busVariable.data(), pathVariable.data(), nullptr};
  // Opened before the fork, while /run/netns is still visible; a private /run would hide it.
  // Close-on-exec keeps both descriptors out of the daemon, but the dup2 copies on 1 and 2 stay
  // open.
  const int nsFd = ::open(netnsPath(host.netns).c_str(), O_RDONLY | O_CLOEXEC);
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (nsFd < 0 || logFd < 0) {
    if (nsFd >= 0) ::close(nsFd);
    if (logFd >= 0) ::close(logFd);
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A daemon must not outlive a test process that dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, but the parent pid
    // has changed by then.
    if (::getppid() != parent) ::_exit(126);
    if (::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(125);
    if (privateRun) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(124);
      // A new mount namespace can still share mount events with the old one. Without this step the
      // tmpfs could also cover the machine's own /run.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(123);
      if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ::_exit(122);
    }
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(nsFd);
  ::close(logFd);
  // The order of starting is kept here for the destructor, which walks it backwards.
  if (pid > 0) pids_.push_back(pid);
  return pid;
}

bool NetnsLab::startDaemons(Host& host, const std::string& hostName) {
  // For example, "zarn-4711-b" gives "b", hence bus-b, avahi-b.conf and the link zvb4711.
  const std::string tag = host.netns.substr(host.netns.size() - 1);
  const fs::path socket = dir_ / ("bus-" + tag);
  const fs::path busConfig = dir_ / ("bus-" + tag + ".conf");
  const fs::path avahiConfig = dir_ / ("avahi-" + tag + ".conf");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(busConfig) << filled(kBusConfig, "@SOCKET@", socket.string());
  // Must match the link names made in the constructor.
  const std::string link = (tag == "a" ? "zva" : "zvb") + std::to_string(::getpid());
  std::ofstream(avahiConfig) << filled(filled(kAvahiConfig, "@HOST@", hostName), "@LINK@", link);
  host.busAddress = "unix:path=" + socket.string();

  const pid_t bus = spawnIn(host,
                            {findProgram("dbus-daemon").value_or("dbus-daemon"),
                             "--config-file=" + busConfig.string(), "--nofork", "--nopidfile"},
                            dir_ / ("dbus-" + tag + ".log"), false);
  if (bus < 0 || !waitUntil([&] { return fs::exists(socket); }, std::chrono::seconds(10))) {
    // The log is copied into the message because the destructor removes the folder it lies in.
    error_ = "dbus-daemon did not start in " + host.netns + ": " + readFile(dir_ / ("dbus-" + tag + ".log"));
    return false;
  }
  const pid_t avahi =
      spawnIn(host,
              {findProgram("avahi-daemon").value_or("avahi-daemon"), "-f", avahiConfig.string(),
               "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"},
              host.avahiLog, true);
  const bool ready =
      avahi > 0 &&
      waitUntil([&] { return readFile(host.avahiLog).find("Server startup complete") != std::string::npos; },
                std::chrono::seconds(15));
  if (!ready) {
    error_ = "avahi-daemon did not start in " + host.netns + ": " + readFile(host.avahiLog);
    return false;
  }
  return true;
}

void NetnsLab::runIn(const Host& host, const std::function<void()>& fn) {
  // setns moves just the calling thread, so the caller's thread keeps its namespace. Capturing by
  // reference holds because join comes before the return. An exception leaving fn would end the
  // process.
  std::thread worker([&] {
    const int fd = ::open(netnsPath(host.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;  // the caller's checks find nothing made
    }
    ::close(fd);
    fn();
  });
  worker.join();
}

std::string NetnsLab::logs() const {
  // Reads the files now, so it must be called while the lab exists; a daemon that never started
  // adds nothing below its heading.
  return "avahi a:\n" + readFile(hosts_[0].avahiLog) + "avahi b:\n" + readFile(hosts_[1].avahiLog);
}

}  // namespace zarn::e2e
