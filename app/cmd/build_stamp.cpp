// Prints the version, commit and build date that an unstamped build would report in the current
// working directory, one per line, so that scripts/build can stamp the release binary with them once
// instead of the server walking the repository on every call.

#include "utils/version/version.h"

#include <cstdio>

int main() {
  const utils::version::Info info = utils::version::GetInfo("", "", "");
  std::printf("%s\n%s\n%s\n", info.Version.c_str(), info.Commit.c_str(), info.BuildDate.c_str());
  return 0;
}
