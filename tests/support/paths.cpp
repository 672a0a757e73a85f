/*
 * Returns paths set by build-time macros; the two references name function-local statics, so they
 * stay valid after the call.
 */
#include "support/paths.h"

namespace testsupport {

const std::string& SourceDir() {
  static const std::string kDir = KELVRA_SOURCE_DIR;
  return kDir;
}

const std::string& ServerBinary() {
  static const std::string kBin = KELVRA_BINARY;
  return kBin;
}

std::string FixtureBinary(const std::string& name) { return std::string(KELVRA_FIXTURE_DIR) + "/" + name; }

}  // namespace testsupport
