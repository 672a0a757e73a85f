#pragma once

// Version and commit read from the git repository at exactly the current working directory.

#include <string>
#include <utility>

namespace utils::version {

// (version, commit): (tag name or short hash, short hash) when HEAD could be read, (short, short) when
// the tags could not be walked, ("", "") when there is no readable repository or HEAD.
std::pair<std::string, std::string> getGitInfo();

}  // namespace utils::version
