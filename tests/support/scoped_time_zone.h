#pragma once

#include <optional>
#include <string>

namespace testsupport {

// Sets TZ for the process while alive and puts the previous value (or its absence) back.
// TZ is process-wide: use it only where no other thread reads local time meanwhile.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace testsupport
