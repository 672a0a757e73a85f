// The server binary's command line: exit statuses and what it writes, run as a real process in a
// scratch working directory with a minimal environment.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "support/paths.h"
#include "utils/version/build_values.h"
#include "utils/version/version.h"

namespace {

using testsupport::GitRepo;
using testsupport::TempDir;

// Starts the server binary as a child process and compares its exit status and standard error with
// expected text. RunServer spawns it with the variables from Environment, drains both output pipes
// until they close, and only then reaps the child and fills in an Outcome. Usage and VersionEntry
// build the expected text, and Escape keeps version strings literal inside the pattern. The tests
// share no state, since each gets its own fixture and scratch directory.
struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// The environment the binary gets: nothing from ours but the sanitizers' settings, and a database
// address that refuses at once, so start-up cannot wait on one.
std::vector<std::string> Environment() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DB_HOST=127.0.0.1", "DB_PORT=1"};
  // A variable that is unset here is left out, not passed on as an empty string.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// Runs the server binary with `args` in `dir`; kills it if it has not ended within a generous limit.
Outcome RunServer(const std::vector<std::string>& args, const std::string& dir) {
  int outPipe[2], errPipe[2];
  // Without close-on-exec the child would inherit spare copies of the pipe ends. The dup2 copies
  // on descriptors 1 and 2 lose the flag and so survive the exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The actions run in the child before the exec, so this process keeps its own directory, and a
  // relative binary path would be resolved from dir.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  std::vector<std::string> argvStore = {testsupport::ServerBinary()};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argvStore, so it must be complete before this loop and must not grow
  // until the spawn is done.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = Environment();
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write ends, or read would never report end of file and the loop
  // would run to its deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome outcome;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    close(outPipe[0]);
    close(errPipe[0]);
    return outcome;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both pipes are watched together. Reading one to its end first could hang, with the child
  // blocked on the other once that pipe is full.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the process did not end; killed";
      kill(pid, SIGKILL);
      break;
    }
    // An interrupted poll goes round again with the remaining time worked out anew; a timeout
    // returns 0 and is caught by the deadline check.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A child ended by a signal, the SIGKILL above included, keeps status -1.
  if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  return outcome;
}

std::string Usage() {
  // With no slash in the path, npos + 1 wraps to 0 and the whole name is used.
  std::string program = testsupport::ServerBinary().substr(testsupport::ServerBinary().find_last_of('/') + 1);
  return "Usage of " + program + ":\n  -version\n    \tShow version information\n";
}

// Puts a backslash before each special character, so 3.1.4 becomes 3\.1\.4 and cannot match 3x1x4.
std::string Escape(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The version entry of the process log: the date-time prefix before its first line only.
std::regex VersionEntry(const std::string& version, const std::string& commit) {
  return std::regex("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Version: " + Escape(version) +
                    "\nCommit: " + Escape(commit) + "\nBuild Date: [^\n]+\n");
}

class CommandLine : public ::testing::Test {
 protected:
  TempDir dir_;  // no repository, no .env
};

TEST_F(CommandLine, VersionLogsTheBuildVersionAndExitsZero) {
  for (const char* flag : {"-version", "--version", "-version=true", "-version=1"}) {
    SCOPED_TRACE(flag);
    Outcome r = RunServer({flag}, dir_.Path());
    EXPECT_EQ(r.status, 0) << r.err;
    // Outside a repository the stamped values stand as they are.
    EXPECT_TRUE(std::regex_search(r.err, VersionEntry(utils::version::Version, utils::version::Commit))) << r.err;
    EXPECT_EQ(r.err.find("Usage of"), std::string::npos) << r.err;
  }
}

TEST_F(CommandLine, VersionReadsTheRepositoryInTheWorkingDirectory) {
  std::string stamped = utils::version::Version;
  // Only with one of these placeholder stamps is the version expected to come from the repository.
  if (!stamped.empty() && stamped != "unknown" && stamped != "(devel)") GTEST_SKIP() << "this build stamps a version";
  GitRepo repo;
  auto c1 = repo.Commit({});
  repo.Branch("main", c1);
  repo.Tag("3.1.4", c1);
  Outcome r = RunServer({"-version"}, repo.Dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, VersionEntry("3.1.4", testsupport::Short(c1)))) << r.err;
}

TEST_F(CommandLine, HelpPrintsUsageAndExitsZero) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    Outcome r = RunServer({flag}, dir_.Path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with(Usage())) << r.err;
    EXPECT_EQ(r.err.find("Version: "), std::string::npos) << r.err;
  }
}

TEST_F(CommandLine, BadOptionsPrintMessageAndUsageAndExitTwo) {
  struct Case {
    const char* arg;
    std::string message;
  };
  for (const auto& c : {Case{"-nope", "flag provided but not defined: -nope\n"},
                        Case{"-version=maybe", "invalid boolean value \"maybe\" for -version: parse error\n"}}) {
    SCOPED_TRACE(c.arg);
    Outcome r = RunServer({c.arg}, dir_.Path());
    EXPECT_EQ(r.status, 2) << r.err;
    // The message must stand directly before the usage text, and nothing may follow it.
    EXPECT_TRUE(r.err.ends_with(c.message + Usage())) << r.err;
    EXPECT_EQ(r.err.find("Version: "), std::string::npos) << r.err;
  }
}

}  // namespace
