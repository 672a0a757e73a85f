#include "support/paths.h"

namespace testsupport {

const std::string& SourceDir() {
  static const std::string dir = KELVRA_SOURCE_DIR;
  return dir;
}

const std::string& ServerBinary() {
  static const std::string bin = KELVRA_BINARY;
  return bin;
}

std::string FixtureBinary(const std::string& name) { return std::string(KELVRA_FIXTURE_DIR) + "/" + name; }

}  // namespace testsupport
