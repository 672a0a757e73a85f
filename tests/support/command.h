#pragma once

// Running outside tools from tests (node scripts, browsers): look-ups on PATH and one-shot
// commands with their output captured.

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct CommandResult {
  int status = -1;     // the exit status; -1 when the command could not run or was killed
  std::string output;  // standard output and standard error, interleaved
};

// The full path of executable `name` found on PATH, or nullopt.
std::optional<std::string> FindOnPath(const std::string& name);

// The Chromium (or Chrome) executable on PATH, or nullopt.
std::optional<std::string> FindChromium();

// Runs argv[0] with its arguments in `workdir` (the current directory when empty), with `env`
// added to the environment, and waits for it to end.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& workdir = {},
                         const std::vector<std::pair<std::string, std::string>>& env = {});

// Why the npm tools of tests/ cannot be used (node missing or `npm ci` not run), or nullopt when
// they can.
std::optional<std::string> NodeToolsMissing();

}  // namespace testsupport
