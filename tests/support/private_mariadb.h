/*
 * Sets up a database server step by step in the constructor: find the binaries, make a directory,
 * install a data directory in it, start the server, create the user. A step that fails its check
 * puts a message in *error and returns, so the caller looks at that string before using the
 * object; success leaves it empty. Kill and Start hand the process over through pid_. Start reuses
 * the port and the data directory, so Kill followed by Start brings the same server back with its
 * data.
 */
#pragma once

// A MariaDB server of the test's own, on an ephemeral port, that the test can kill and restart:
// for the tests of lost connections and server restarts. Its user is "pool" on database
// "pooltest"; the error says "not installed" when the server binaries are missing (skip then).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sql/pool.h"
#include "support/server_process.h"

extern char** environ;

namespace testsupport {

class PrivateServer {
 public:
  // Looks in four fixed directories, not in PATH, and takes the first executable match; an empty
  // string means there is none.
  static std::string FindBinary(const char* name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
      std::string p = std::string(dir) + "/" + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
  }

  explicit PrivateServer(std::string* error) {
    mariadbd_ = FindBinary("mariadbd");
    std::string install = FindBinary("mariadb-install-db");
    std::string client = FindBinary("mariadb");
    admin_ = FindBinary("mariadb-admin");
    if (mariadbd_.empty() || install.empty() || client.empty() || admin_.empty()) {
      *error = "mariadbd, mariadb-install-db, mariadb or mariadb-admin not installed";
      return;
    }
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X in place, so
    // afterwards the pattern is the real path.
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/kelvra-mdb-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      *error = "mkdtemp failed";
      return;
    }
    // Set only once the directory exists: after an earlier return the destructor finds it empty
    // and removes nothing.
    dir_ = pattern;
    // Its own temporary directory: bootstraps elsewhere on the machine name their temporary
    // tables after their process ids, which may equal ours in another namespace.
    std::filesystem::create_directory(dir_ + "/tmp");
    std::string out;
    // The "normal" method lets root log in without being the system's root user, which the later
    // -uroot calls over the socket depend on.
    if (Run({install, "--no-defaults", "--datadir=" + dir_ + "/data", "--tmpdir=" + dir_ + "/tmp",
             "--auth-root-authentication-method=normal", "--skip-test-db"},
            &out) != 0) {
      *error = "mariadb-install-db failed: " + out;
      return;
    }
    // The port was free a moment ago; another process may take it first, so try a few.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      // Each try takes a new port and drops the last try's message, so a late success ends with
      // *error empty.
      error->clear();
      port_ = testsupport::FreePort();
      started = Start(error);
    }
    if (!started) return;
    if (Run({client, "--no-defaults", "--socket=" + dir_ + "/sock", "-uroot", "-e",
             "CREATE USER 'pool'@'127.0.0.1' IDENTIFIED BY '" + std::string(kPassword) +
                 "'; GRANT ALL ON *.* TO 'pool'@'127.0.0.1'; CREATE DATABASE pooltest;"},
            &out) != 0) {
      *error = "cannot create the user: " + out;
    }
  }

  ~PrivateServer() {
    // The server must be gone before its directory is removed, or it could still write there.
    Kill(SIGKILL);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  sql::Options Options() const {
    sql::Options o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.user = "pool";
    o.password = kPassword;
    o.database = "pooltest";
    return o;
  }

  // Returns only when the process has ended, so the port and data files are free for the next
  // Start. A signal that does not end it blocks here. Without a running server this does nothing.
  void Kill(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Call it only when no server of this object runs, since pid_ is overwritten.
  bool Start(std::string* error) {
    std::vector<std::string> args = {mariadbd_, "--no-defaults"};
    // mariadbd refuses to run as root unless the user is named explicitly.
    if (geteuid() == 0) args.push_back("--user=root");
    for (const char* a : {"--skip-name-resolve", "--skip-log-bin", "--innodb-buffer-pool-size=16M",
                          "--innodb-flush-log-at-trx-commit=1", "--character-set-server=utf8mb4",
                          "--collation-server=utf8mb4_unicode_ci", "--bind-address=127.0.0.1"}) {
      args.emplace_back(a);
    }
    args.push_back("--datadir=" + dir_ + "/data");
    args.push_back("--tmpdir=" + dir_ + "/tmp");
    args.push_back("--socket=" + dir_ + "/sock");
    args.push_back("--pid-file=" + dir_ + "/pid");
    args.push_back("--log-error=" + dir_ + "/err");
    args.push_back("--port=" + std::to_string(port_));
    pid_ = Spawn(args);
    if (pid_ <= 0) {
      *error = "cannot start mariadbd";
      return false;
    }
    bool ended = false;
    // The wait stops for two reasons, an answered ping or an ended process; `ended` tells them
    // apart afterwards.
    bool ready = WaitUntil([&] {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
      if (ended) return true;
      std::string out;
      return Run({admin_, "--no-defaults", "--socket=" + dir_ + "/sock", "-uroot", "ping"}, &out) == 0;
    });
    if (!ready || ended) {
      pid_ = -1;
      *error = "mariadbd did not come up (see its log in " + dir_ + "/err)";
      return false;
    }
    return true;
  }

 private:
  // Polls `done` for up to 30 s (generous: the machine may be loaded).
  template <class F>
  static bool WaitUntil(F done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more look, as the condition may have come true during the last sleep.
    return done();
  }

  static constexpr const char* kPassword = "pw:with@signs";

  // argv[0] must be a full path, because posix_spawn does not search PATH. Output goes to outFd,
  // or is dropped when that is negative. Returns -1 on failure.
  static pid_t Spawn(const std::vector<std::string>& argv, int outFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, outFd, 1);
      posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Appends both output streams to *out and returns the exit status, or -1 when the pipe or the
  // start failed or a signal ended the program.
  static int Run(const std::vector<std::string>& argv, std::string* out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = Spawn(argv, fds[1]);
    // With this copy of the write end open, the read loop would never see the end of the output.
    // Reading before waitpid keeps a talkative child from blocking on a full pipe.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string mariadbd_;
  std::string admin_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport
