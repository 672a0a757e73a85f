/*
 * Runs one browser script against a local server and turns its exit status and output into a gtest
 * assertion.
 */
#include "support/browser_check.h"

#include "support/command.h"
#include "support/paths.h"

namespace testsupport {

::testing::AssertionResult BrowserCheckPasses(const std::string& script, int port,
                                              const std::vector<std::string>& args) {
  const auto chromium = FindChromium();
  if (!chromium) return ::testing::AssertionFailure() << "Chromium is not installed";
  std::vector<std::string> argv = {"node", "tests/tools/" + script, "http://127.0.0.1:" + std::to_string(port),
                                   *chromium};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = RunCommand(argv, SourceDir());
  // Both signs are needed, and the text must match exactly, with one space after the colon. On
  // failure the captured output goes into the message.
  if (result.status != 0 || result.output.find("\"ok\": true") == std::string::npos) {
    return ::testing::AssertionFailure() << script << " ended with status " << result.status << ":\n" << result.output;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testsupport
