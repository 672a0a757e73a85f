/*
 * Completes the build values before they are shown. String and the parameterless GetInfo both end
 * in the three-argument GetInfo, which turns to the repository for a missing version and to the
 * clock for a missing date. The only mutable state here is the clock pointer, kept atomic so it
 * can be swapped while other threads read it.
 */
#include "utils/version/version.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>

#include "utils/timefmt/rfc3339.h"
#include "utils/version/build_values.h"
#include "utils/version/git_info.h"

namespace utils::version {

namespace {

// Placeholder versions count as unstamped, but are kept when the repository tells nothing.
bool Unstamped(std::string_view version) { return version.empty() || version == "unknown" || version == "(devel)"; }

std::atomic<std::time_t (*)()> testClock{nullptr};

std::time_t Now() {
  // Loaded once into a local, so a reset to null between the test and the call cannot matter.
  const auto now = testClock.load(std::memory_order_acquire);
  return now != nullptr ? now() : std::time(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Info& info) {
  j = nlohmann::ordered_json::object();
  j["version"] = info.Version;
  j["commit"] = info.Commit;
  j["build_date"] = info.BuildDate;
}

Info GetInfo(std::string_view version, std::string_view commit, std::string_view buildDate) {
  Info info{std::string(version), std::string(commit), std::string(buildDate)};
  if (Unstamped(info.Version)) {
    auto [gitVersion, gitCommit] = getGitInfo();
    // Version and commit change together: "(devel)" with a stamped commit becomes the repository's
    // pair, and the stamped commit is dropped.
    if (!gitVersion.empty()) {
      info.Version = std::move(gitVersion);
      info.Commit = std::move(gitCommit);
    }
  }
  if (info.BuildDate.empty()) info.BuildDate = utils::timefmt::FormatRFC3339(Now());
  return info;
}

Info GetInfo() { return GetInfo(Version, Commit, BuildDate); }

bool ReadsRepository() { return Unstamped(Version); }

void SetClockForTesting(std::time_t (*now)()) { testClock.store(now, std::memory_order_release); }

std::string String() {
  Info info = GetInfo();
  return fmt::format("Version: {}\nCommit: {}\nBuild Date: {}\n", info.Version, info.Commit, info.BuildDate);
}

}  // namespace utils::version
