#pragma once

// IANA time zones read from the system's compiled tz database (TZif files), without touching the
// process's TZ: a report names its zone per request, and TZ is process-wide. A zone answers the
// UTC offset of any instant and the first instant of any local day, daylight-saving changes
// included; beyond the file's last transition its POSIX TZ rule goes on.
//
// A zone name is outside input: it is opened only when its shape is that of a tz name and the
// database's own index (tzdata.zi) lists it, so it never becomes another path.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils::tz {

// A POSIX TZ rule as a TZif footer holds it ("CET-1CEST,M3.5.0,M10.5.0/3"); offsets east of UTC
// are positive here, unlike in the text.
struct PosixRule {
  // A day of a year: Jn (1-365, no 29 February), n (0-365) or Mm.w.d.
  struct Day {
    char kind = 'M';  // 'J', 'D' (plain n) or 'M'
    int number = 0;   // n of Jn and n
    int month = 0;
    int week = 0;     // 1-5, 5 the last
    int weekday = 0;  // 0 Sunday
  };
  std::int64_t stdOffset = 0;
  bool hasDst = false;
  std::int64_t dstOffset = 0;
  Day start, end;
  std::int64_t startTime = 7200;  // local wall time of the change, seconds from the day's 00:00
  std::int64_t endTime = 7200;
};

// Empty when the text is not a rule this code understands.
std::optional<PosixRule> ParsePosixRule(std::string_view text);

class Zone {
 public:
  // UTC, or any fixed offset.
  static Zone Fixed(std::int64_t offset);

  // The UTC offset (seconds east) in effect at the Unix second `t`.
  std::int64_t OffsetAt(std::int64_t t) const;
  // The first instant whose local date-time is at or after 00:00 of `day` (days since 1970-01-01):
  // that midnight, or where the clocks jumped over it, the instant of the jump.
  std::int64_t DayStart(std::int64_t day) const;

 private:
  friend std::optional<Zone> ParseTZif(std::string_view bytes);
  struct Change {
    std::int64_t at;
    std::int64_t offset;  // from `at` on
  };
  // The changes in (from, to], in order.
  std::vector<Change> ChangesIn(std::int64_t from, std::int64_t to) const;

  std::int64_t initial_ = 0;  // before the first change
  std::vector<Change> changes_;
  std::optional<PosixRule> rule_;  // after the last change
};

// A TZif file (versions 2 to 4; the 64-bit data); empty when it is malformed, has leap seconds or
// offsets beyond 26 hours.
std::optional<Zone> ParseTZif(std::string_view bytes);

// True for text shaped like a tz name: parts of letters, digits, '_', '-', '+' and '.' joined by
// '/', none empty, none starting with '.' or '-', at most 64 characters.
bool IsZoneNameShape(std::string_view name);

// The zone called `name` in the system's tz database (read once per process, then remembered);
// empty when the database does not list it or its file cannot be read. Blocks on first use.
std::shared_ptr<const Zone> Find(std::string_view name);
// The zone when this thread has found it or been told it before; never blocks. A zone found off
// the loop is told to the loop's thread with Remember.
std::shared_ptr<const Zone> Remembered(std::string_view name);
void Remember(std::string_view name, std::shared_ptr<const Zone> zone);

}  // namespace utils::tz
