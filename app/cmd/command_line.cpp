/*
 * Turns argv into either an exit status or leave to go on starting. HandleCommandLine gathers the
 * arguments and passes them to ParseCommandLine, which writes nothing itself and returns its whole
 * verdict in a Parsed; the handler then prints the message or logs the version.
 */
#include "cmd/command_line.h"

#include <fmt/format.h>
#include <proclog/proclog.h>
#include <textquote/textquote.h>

#include <cstdio>
#include <vector>

#include "utils/version/version.h"

namespace cmd {
namespace {

constexpr std::string_view kVersionFlag = "version";
constexpr std::string_view kVersionHelp = "Show version information";

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Adds the line break after the message itself, so callers pass text without one.
Parsed Fail(std::string_view program, std::string message) {
  Parsed parsed;
  parsed.exitStatus = 2;
  parsed.message = std::move(message) + "\n" + Usage(program);
  return parsed;
}

}  // namespace

std::string Usage(std::string_view program) {
  return fmt::format("Usage of {}:\n  -{}\n    \t{}\n", program, kVersionFlag, kVersionHelp);
}

Parsed ParseCommandLine(std::string_view program, std::span<const std::string_view> args) {
  Parsed parsed;
  for (std::string_view arg : args) {
    // A lone "-" or an empty argument counts as a non-option too, and the size test makes arg[1]
    // readable below.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    size_t minuses = arg[1] == '-' ? 2 : 1;
    if (minuses == 2 && arg.size() == 2) break;  // "--"
    std::string_view name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Only the first '=' splits: "-version=a=b" has the value "a=b". The value must be cut before
    // name is shortened, since it is taken from name.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != kVersionFlag) {
      // Help ends the parse where it stands, even after a valid -version; a value, as in
      // "-help=x", is ignored.
      if (name == "h" || name == "help") {
        parsed.exitStatus = 0;
        parsed.message = Usage(program);
        return parsed;
      }
      return Fail(program, fmt::format("flag provided but not defined: -{}", name));
    }
    // The next argument is not taken as a value: "-version false" sets true, then stops at
    // "false".
    if (!value) {
      parsed.options.Version = true;
      continue;
    }
    std::optional<bool> b = ParseBool(*value);
    if (!b)
      return Fail(program,
                  fmt::format("invalid boolean value {} for -{}: parse error", textquote::Quote(*value), name));
    // When the option is repeated, the last one counts.
    parsed.options.Version = *b;
  }
  return parsed;
}

std::string ProgramName(int argc, const char* const* argv) {
  std::string_view path = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";
  size_t slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.empty() ? std::string("kelvra") : std::string(base);
}

std::optional<int> HandleCommandLine(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Parsed parsed = ParseCommandLine(ProgramName(argc, argv), args);
  // Tests whether a status is present, not its value: help carries 0 and must still end the
  // process.
  if (parsed.exitStatus) {
    // The usage text goes to standard error as it stands, without the process log's prefix.
    std::fwrite(parsed.message.data(), 1, parsed.message.size(), stderr);
    std::fflush(stderr);
    return parsed.exitStatus;
  }
  if (parsed.options.Version) {
    proclog::Print(utils::version::String());
    return 0;
  }
  return std::nullopt;
}

}  // namespace cmd
