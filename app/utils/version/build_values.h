#pragma once

namespace utils::version {

// The build values: whatever the build stamped, empty for a plain build.
extern const char* const Version;
extern const char* const Commit;
extern const char* const BuildDate;

}  // namespace utils::version
