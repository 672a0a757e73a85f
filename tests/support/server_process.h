#pragma once

// Runs a server executable as a real child process for tests: chosen arguments, environment and
// working directory, standard output and error captured to files that can be read while it runs.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago, below the range the kernel gives client
// sockets.
int FreePort();

class ServerProcess {
 public:
  struct Options {
    std::string binary;                        // ServerBinary() when empty
    std::vector<std::string> args;
    std::map<std::string, std::string> env;    // the whole environment, besides PATH and the sanitizers'
    std::string workdir;                       // a fresh temporary directory when empty
  };

  explicit ServerProcess(Options options);
  // Kills the process if it still runs.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Workdir() const { return workdir_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until standard error contains `text`; false after `timeout` or when the process ended.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until this process listens on `port`; false after `timeout` or when the process ended.
  bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Signal(int sig);
  // Read from /proc while the process runs: resident memory (VmRSS) in KiB, processor time
  // (user and system) in seconds, the number its next new descriptor would get. nullopt once it
  // has ended.
  std::optional<long> ResidentKiB() const;
  std::optional<double> CpuSeconds() const;
  std::optional<int> LowestFreeDescriptor() const;
  // The exit status once the process has exited normally; nullopt if it was killed by a signal or
  // is still running after `timeout` (then it is killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::string ReadFile(const std::string& name) const;
  // Collects the exit status if the process has ended; true once it has.
  bool TryReap();

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
  std::string workdir_;
  bool ownWorkdir_ = false;
  std::string logdir_;
  bool realServer_ = false;
  std::vector<int> recordedPorts_;
};

}  // namespace testsupport
