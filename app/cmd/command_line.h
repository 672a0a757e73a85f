#pragma once

// The process's command line, parsed the way Go's flag package does: one boolean option, -version.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cmd {

struct Options {
  bool Version = false;
};

// Run on with `options`, or (when `exitStatus` is set) write `message` to standard error and end the
// process with that status: 0 after -h/-help, 2 after an unknown option or a malformed value.
struct Parsed {
  Options options;
  std::optional<int> exitStatus;
  std::string message;
};

// `args` excludes the program name. Parsing stops at the first argument that is not an option, or
// after "--"; what follows is ignored.
Parsed ParseCommandLine(std::string_view program, std::span<const std::string_view> args);

// "Usage of <program>:" followed by the option and its help text.
std::string Usage(std::string_view program);

// The base name of argv[0], or "kelvra" when there is none.
std::string ProgramName(int argc, const char* const* argv);

// For main: parses argv and carries out whatever ends the process at this point (help, a bad option,
// -version, which logs the build version). Returns the status to exit with, or nothing to go on.
std::optional<int> HandleCommandLine(int argc, const char* const* argv);

}  // namespace cmd
