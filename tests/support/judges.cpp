/*
 * Finds out whether the outside tools a test relies on are installed. Missing maps a Judge to a
 * probe, which looks for an npm package directory, a command, Chromium or Python modules, and a
 * failed probe becomes a message that says what to install. MissingJudge runs this over a list;
 * UnderCI is independent and reads one environment variable.
 */
#include "support/judges.h"

#include "support/command.h"
#include "support/paths.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace testsupport {
namespace {

// Debian's interpreter, which sees Debian's python3-* modules (a version manager's python3 may not).
constexpr const char* kPython = "/usr/bin/python3";

// One interpreter imports the whole list, so "csv, email, json" succeeds when all three load.
bool PythonImports(const std::string& modules) { return RunCommand({kPython, "-c", "import " + modules}).status == 0; }

std::optional<MissingJudgeProblem> NpmPackage(const std::string& package) {
  // Node comes first: when the package is absent too, node is the one reported. The package check
  // is for its directory, not its version.
  if (!FindOnPath("node")) {
    return MissingJudgeProblem{"node is not installed (scripts/deps installs the Debian packages nodejs and npm)"};
  }
  if (std::filesystem::is_directory(SourceDir() + "/tests/node_modules/" + package)) return std::nullopt;
  return MissingJudgeProblem{
      "the npm package " + package + " is not installed in tests/ (scripts/deps runs npm ci there)", true};
}

std::optional<MissingJudgeProblem> Debian(bool present, const std::string& what, const std::string& package) {
  if (present) return std::nullopt;
  return MissingJudgeProblem{what + " is not installed (scripts/deps installs the Debian package " + package + ")"};
}

std::optional<MissingJudgeProblem> Missing(Judge judge) {
  switch (judge) {
    case Judge::kHtmlValidate: return NpmPackage("html-validate");
    case Judge::kSwaggerParser: return NpmPackage("@apidevtools/swagger-parser");
    case Judge::kPlaywright: return NpmPackage("playwright-core");
    case Judge::kSwaggerUI: return NpmPackage("swagger-ui-dist");
    case Judge::kChromium: return Debian(FindChromium().has_value(), "Chromium", "chromium");
    case Judge::kPython3: return Debian(PythonImports("csv, email, json"), "Debian's python3", "python3");
    case Judge::kPythonAiosmtpd: return Debian(PythonImports("aiosmtpd"), "Python's aiosmtpd", "python3-aiosmtpd");
    case Judge::kPromtool: return Debian(FindOnPath("promtool").has_value(), "promtool", "prometheus");
    case Judge::kOathtool: return Debian(FindOnPath("oathtool").has_value(), "oathtool", "oathtool");
    case Judge::kZbarimg: return Debian(FindOnPath("zbarimg").has_value(), "zbarimg", "zbar-tools");
  }
  // Reached for a value outside the enumerators listed above.
  return MissingJudgeProblem{"unknown judge", true};
}

}  // namespace

std::optional<MissingJudgeProblem> MissingJudge(std::initializer_list<Judge> judges) {
  for (const Judge judge : judges) {
    // Stops at the first missing one, so the order of the list decides which is reported. An empty
    // list gives std::nullopt.
    if (auto missing = Missing(judge)) return missing;
  }
  return std::nullopt;
}

bool UnderCI() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  // The comparison is exact: "1", "true" and also "False" count as CI.
  return !value.empty() && value != "false" && value != "0";
}

}  // namespace testsupport
