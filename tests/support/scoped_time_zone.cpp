/*
 * Changes TZ and later restores it, each time calling tzset so the C library rereads it, then
 * telling wallclock.
 */
#include "support/scoped_time_zone.h"

#include <cstdlib>
#include <ctime>

#include <wallclock/wallclock.h>

namespace testsupport {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  // Copied, since setenv may invalidate the pointer from getenv.
  if (const char* old = std::getenv("TZ")) previous_ = old;
  setenv("TZ", tz, 1);
  tzset();
  wallclock::ZoneChanged();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (previous_) {
    setenv("TZ", previous_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  wallclock::ZoneChanged();
}

}  // namespace testsupport
