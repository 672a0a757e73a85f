#include "utils/version/build_values.h"

// Stamped at configure time (-DKELVRA_VERSION=..., -DKELVRA_COMMIT=..., -DKELVRA_BUILD_DATE=...).
#ifndef KELVRA_VERSION
#define KELVRA_VERSION ""
#endif
#ifndef KELVRA_COMMIT
#define KELVRA_COMMIT ""
#endif
#ifndef KELVRA_BUILD_DATE
#define KELVRA_BUILD_DATE ""
#endif

namespace utils::version {

const char* const Version = KELVRA_VERSION;
const char* const Commit = KELVRA_COMMIT;
const char* const BuildDate = KELVRA_BUILD_DATE;

}  // namespace utils::version
