/*
 * Finds executables on PATH and runs commands through the shell, collecting their output.
 * RunCommand builds one command line in which directory, environment and arguments are each
 * quoted, reads it to the end through a pipe, and then collects the exit status.
 */
#include "support/command.h"

#include "support/paths.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace testsupport {
namespace {

// Inside single quotes the shell treats everything literally except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

}  // namespace

std::optional<std::string> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // Directories usually carry the execute bit too, so access alone would accept one of the same
    // name.
    if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate.string();
  }
  return std::nullopt;
}

std::optional<std::string> FindChromium() {
  // Listed in order of preference: the first name found wins.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    if (auto path = FindOnPath(name)) return path;
  }
  return std::nullopt;
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& workdir,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  std::string command;
  // With "&&" a failed cd keeps the command from running in the wrong directory.
  if (!workdir.empty()) command += "cd " + ShellQuote(workdir) + " && ";
  if (!env.empty()) {
    command += "env";
    for (const auto& [name, value] : env) command += " " + ShellQuote(name + "=" + value);
    command += " ";
  }
  for (const std::string& arg : argv) command += ShellQuote(arg) + " ";
  command += "2>&1";

  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  // Reading until end of file comes before pclose, so a command with much output does not block on
  // a full pipe.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = pclose(pipe);
  // Otherwise status keeps its default of -1.
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::optional<std::string> NodeToolsMissing() {
  if (!FindOnPath("node")) return "node is not installed (scripts/deps installs it)";
  if (!std::filesystem::is_directory(SourceDir() + "/tests/node_modules")) {
    return "the npm tools of tests/ are not installed (run scripts/deps, or npm ci in tests/)";
  }
  return std::nullopt;
}

}  // namespace testsupport
