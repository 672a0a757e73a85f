/*
 * Spawns a server as a child process, watches it from outside and removes its traces when the
 * object goes. The constructor sends the child's output to files in a temporary directory; the
 * waiting methods then poll those files, /proc or the child's exit status every 20 ms. They notice
 * the child's end through TryReap, which sets reaped_. From then on the pid must not be signalled,
 * because the kernel may give it to another process. FreePort stands apart from the class and can
 * supply a port before the child is started.
 */
#include "support/server_process.h"

#include "support/http_client.h"
#include "support/paths.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

std::string MakeTempDir(const char* prefix) {
  // mkdtemp writes the chosen name over the six X's in place, so it needs a mutable buffer, and
  // that same buffer is the result. Removing the directory is left to the caller.
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Whether `port` on 127.0.0.1 can be bound right now.
bool Bindable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // SO_REUSEADDR is not set, so a port still held by old connections counts as taken. The port is
  // released again below: the answer holds only for this moment.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Whether process `pid` holds a TCP socket listening on `port`. A connection alone would not tell:
// a test running beside this one may have been given the same free port and be listening on it,
// while this process failed to bind and is on its way out.
bool ListensOn(pid_t pid, int port) {
  std::set<std::string> listening;  // socket inodes, as /proc/net/tcp* shows them
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      // The local address is hexadecimal, port last: "0100007F:1F90" gives 1F90, which is 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) listening.insert(inode);
    }
  }
  if (listening.empty()) return false;
  // Descriptors come and go while this reads them: errors are skipped, never thrown.
  std::error_code ec;
  for (std::filesystem::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && fd != end;
       fd.increment(ec)) {
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(fd->path(), unreadable).string();
    // The link of a socket reads "socket:[12345]": 14 characters, so substr(8, 5) cuts out the
    // inode "12345" for the lookup among the listening ones.
    if (target.starts_with("socket:[") && target.ends_with("]") &&
        listening.contains(target.substr(8, target.size() - 9))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Below the kernel's range for outgoing connections: a port from that range is free only until a
// client socket of some test is given it, and tests open thousands of those.
int FreePort() {
  int low = 32768;
  // The file's first number is the low end of the kernel's range. A failed read sets low to 0, so
  // it has to be put back. The 11000 bound keeps the choice wide: even with low at 11001 there are
  // 1001 ports to pick from, 10000 to 11000.
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); !(range >> low) || low <= 11000) low = 32768;
  // Seeded separately in each thread, so test processes running side by side do not walk through
  // the same sequence of ports.
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(10000, low - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (const int port = pick(random); Bindable(port)) return port;
  }
  throw std::runtime_error("cannot find a free port");
}

ServerProcess::ServerProcess(Options options) {
  logdir_ = MakeTempDir("kelvra-proc-");
  workdir_ = options.workdir;
  if (workdir_.empty()) {
    workdir_ = MakeTempDir("kelvra-cwd-");
    ownWorkdir_ = true;
  }
  const std::string binary = options.binary.empty() ? ServerBinary() : options.binary;
  realServer_ = binary == ServerBinary();

  std::vector<std::string> envStore;
  // The child does not inherit the test's environment. These names are copied only where the
  // options do not set them, so no name appears twice.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name); v != nullptr && !options.env.contains(name)) {
      envStore.push_back(std::string(name) + "=" + v);
    }
  }
  for (const auto& [k, v] : options.env) envStore.push_back(k + "=" + v);

  std::vector<std::string> argvStore = {binary};
  argvStore.insert(argvStore.end(), options.args.begin(), options.args.end());
  // The pointers refer into the strings of argvStore and envStore. Both vectors must be complete
  // by now, since growing one would move its strings and leave the pointers dangling.
  std::vector<char*> argv, envp;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (logdir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (logdir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The directory changes before the executable is started, so a relative binary path would be
  // looked up from workdir_, not from the test's directory.
  posix_spawn_file_actions_addchdir_np(&actions, workdir_.c_str());
  // The child starts with no signal blocked, whatever the test process blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag the mask set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
}

ServerProcess::~ServerProcess() {
  for (const int port : recordedPorts_) StopRecording(static_cast<std::uint16_t>(port));
  // The check on pid_ matters because its initial value is -1, and kill(-1, ...) would signal
  // every process the user may signal.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The error code overload keeps a failed removal from throwing out of the destructor. A working
  // directory given by the caller stays.
  std::error_code ec;
  std::filesystem::remove_all(logdir_, ec);
  if (ownWorkdir_) std::filesystem::remove_all(workdir_, ec);
}

// Reads the file from the start on each call, so it returns whatever the child has written so far;
// a file that cannot be opened gives an empty string.
std::string ServerProcess::ReadFile(const std::string& name) const {
  std::ifstream in(logdir_ + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ServerProcess::Stdout() const { return ReadFile("stdout"); }
std::string ServerProcess::Stderr() const { return ReadFile("stderr"); }

bool ServerProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    // Looks once more after the end: the child may have written the text between the read above
    // and its exit.
    if (TryReap()) return Stderr().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServerProcess::WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ListensOn(pid_, port)) {
      // The real server's replies are judged against the OpenAPI document.
      if (realServer_) {
        // Recording starts before the caller learns that the port is ready, so its first request
        // is already covered. The destructor stops it again.
        RecordExchanges(static_cast<std::uint16_t>(port));
        recordedPorts_.push_back(port);
      }
      return true;
    }
    if (TryReap()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<long> ServerProcess::ResidentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    5120 kB" stol skips the blanks and stops at the unit, giving 5120. A process
    // that has ended has no such line.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> ServerProcess::CpuSeconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  const auto close = text.rfind(')');
  // The search ran from the end because the name itself may contain a parenthesis.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // The first field after the name is number 3 of the line; 14 and 15 are user and system time in
  // clock ticks. With 100 ticks a second, 150 and 50 make 2.0 seconds.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stoull(field);
    if (index == 15) {
      system = std::stoull(field);
      return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return std::nullopt;
}

std::optional<int> ServerProcess::LowestFreeDescriptor() const {
  std::error_code ec;
  std::set<int> open;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    open.insert(std::stoi(it->path().filename().string()));
  }
  // A listing cut short could make a used number look free, so it yields no answer. With 0, 1, 2
  // and 4 open the result is 3.
  if (ec) return std::nullopt;
  int lowest = 0;
  while (open.contains(lowest)) ++lowest;
  return lowest;
}

void ServerProcess::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

bool ServerProcess::TryReap() {
  if (reaped_) return true;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs, so this never blocks.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  reaped_ = true;
  // After death by a signal status_ stays empty, which Wait passes on as nullopt.
  if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
  return true;
}

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reaping comes before the deadline check, so even a zero timeout collects a child that has
  // already ended. Calling Wait again returns the stored status at once.
  while (!TryReap()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

}  // namespace testsupport
