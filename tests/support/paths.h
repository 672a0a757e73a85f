#pragma once

#include <string>

namespace testsupport {

// The checkout the tests were built from (schema, seeds, assets live there).
const std::string& SourceDir();
// The server executable built next to the tests.
const std::string& ServerBinary();
// A server built for tests from tests/fixtures/<name>.cpp.
std::string FixtureBinary(const std::string& name);

}  // namespace testsupport
