#pragma once

// Which build is running: the values stamped at build time, completed from the git repository in the
// working directory and from the clock where the build left them empty.

#include <nlohmann/json.hpp>

#include <ctime>
#include <string>
#include <string_view>

namespace utils::version {

struct Info {
  std::string Version;
  std::string Commit;
  std::string BuildDate;
};

// {"version": ..., "commit": ..., "build_date": ...}, every key always present.
void to_json(nlohmann::ordered_json& j, const Info& info);

// The build's own values, completed. Never fails; safe to call from any number of threads at once.
// Nothing is cached: every call reads the repository (when the version was not stamped) and the clock
// (when the build date was not stamped) again.
Info GetInfo();

// Whether GetInfo() reads the repository: the build stamped no version (or a placeholder).
bool ReadsRepository();

// The same rules applied to the given build values instead of the stamped ones.
Info GetInfo(std::string_view version, std::string_view commit, std::string_view buildDate);

// The clock an unstamped build date reads; tests move one of their own instead of waiting (null:
// the system clock again).
void SetClockForTesting(std::time_t (*now)());

// "Version: %s\nCommit: %s\nBuild Date: %s\n" filled from GetInfo().
std::string String();

}  // namespace utils::version
