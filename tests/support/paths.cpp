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

}  // namespace testsupport
